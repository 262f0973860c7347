// WebSocket client connection (ws:// and wss://) on the shared network reactor. The platform
// stream and enrolment use it: dial with headers and an opening-handshake time limit, read one
// message at a time under a read deadline that pings from the server can push back, write
// messages from any number of task threads, close at once from anywhere.
//
// Threads: the blocking calls (Dial, Read, Write) run their operation on the reactor and wait
// for it on the calling thread; call them from task threads only, never from a reactor thread.
// Each takes a Context and returns promptly when it is cancelled or passes its deadline (the
// connection is then closed: a half-done frame cannot be resumed). One Read may be pending at a
// time; Writes from several threads are queued and sent one after another, alongside a pending
// Read. Close, SetReadDeadline and the getters are safe from any thread.
//
// Failures are core::Errors whose innermost cause is the library's own message. A read or
// handshake that runs out of time Is ErrTimeout; any use after Close Is ErrClosed; a server
// that refused the opening handshake with 401 Is ErrHandshakeUnauthorized, and the status of
// every refused handshake is HandshakeStatus().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "net/http.h"

namespace mirelock::net {

class IoRuntime;

// "i/o timeout": the read deadline, the opening-handshake limit or the pong write limit passed.
extern const core::Error ErrTimeout;
// "use of closed connection": the connection was closed (by Close, a failure or a deadline).
extern const core::Error ErrClosed;
// "HTTP status 401": the server refused the opening handshake as unauthorised.
extern const core::Error ErrHandshakeUnauthorized;

struct WebSocketOptions {
  // Sent with the opening handshake, in order. No header of the client's own is added beyond
  // those the protocol needs (Host, Upgrade, Connection, Sec-WebSocket-*).
  Headers headers;
  // Limit on TCP connect, TLS and the opening handshake together; zero means none (the
  // Context may still set one).
  core::Duration handshake_timeout = std::chrono::seconds(10);
  // Bytes taken from the connection per read and largest frame written at once.
  std::size_t read_buffer_bytes = 4096;
  std::size_t write_buffer_bytes = 4096;
  // Offer permessage-deflate; used when the server agrees.
  bool compression = true;
  // zlib level of what this side compresses (1 fastest .. 9 smallest). The library's default
  // of 8 spends most of a small message's write on the search for longer matches, for a few
  // percent less on the wire.
  int compression_level = 1;
  // Largest message accepted; 0 means no limit.
  std::uint64_t max_message_bytes = 0;
  // Trusted CA certificates for wss:// instead of the system store: PEM text or a PEM file.
  std::string ca_pem;
  std::string ca_file;
  // When set, every ping from the server moves the read deadline to now + this.
  std::optional<core::Duration> ping_read_extension;
  // Limit on answering a ping: the connection is closed when the pong (and whatever was being
  // written before it) has not gone out within this time.
  core::Duration pong_write_timeout = std::chrono::seconds(10);
  // Called on a reactor thread for every ping, with its payload, after the read deadline was
  // moved and before the pong is written. Must not block.
  std::function<void(std::string_view payload)> on_ping;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // `runtime` must outlive this object.
  explicit WebSocket(IoRuntime& runtime, WebSocketOptions options = {});
  // Closes the connection.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Connects to a ws:// or wss:// URL (no proxy; TLS verifies the server's certificate for the
  // URL's host, sends SNI for host names and offers only ALPN "http/1.1") and performs the
  // opening handshake. Once per object; fails for a second call.
  core::Status Dial(const core::Context& ctx, std::string_view url);

  // HTTP status of the opening-handshake answer: 101 after a successful Dial, the refusing
  // status (401, 403, 500...) after a refused one, 0 when no answer was read.
  int HandshakeStatus() const;
  // True when the server accepted permessage-deflate.
  bool CompressionNegotiated() const;

  // Deadline of the pending and of later Reads; nullopt for none.
  void SetReadDeadline(std::optional<SteadyTime> deadline);

  // Reads one whole message (control frames are handled on the way: pings answered, pongs
  // ignored). Fails with ErrTimeout when the read deadline passes, with ErrClosed after Close,
  // with the close reason when the server closed the connection.
  core::Result<WebSocketMessage> Read(const core::Context& ctx);

  // Writes one message; returns once it has been handed to the connection.
  core::Status Write(const core::Context& ctx, std::string_view data, bool binary = false);
  // The same, taking over the caller's text instead of copying it.
  core::Status WriteOwned(const core::Context& ctx, std::string data, bool binary = false);

  // Closes the network connection at once (no closing handshake); pending and later calls fail
  // with ErrClosed. Returns the result of closing the socket; success when already closed.
  core::Status Close();
  // True from a successful Dial until the connection is closed or fails.
  bool IsOpen() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirelock::net
