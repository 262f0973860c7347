// WebSocket client connection (ws:// and wss://) on the shared network reactor. The platform
// stream and enrolment use it: dial with headers and an opening-handshake time limit, read one
// message at a time under a read deadline that pings from the server can push back, write
// messages from any number of task threads, close at once from anywhere.
//
// Threads: the blocking calls (Dial, Read, Write) run their operation on the reactor and wait
// for it on the calling thread; call them from task threads only, never from a reactor thread.
// Each takes a Context and returns promptly when it is cancelled or passes its deadline (the
// connection is then closed: a half-done frame cannot be resumed). One Read may be pending at a
// time; Writes and Sends from several threads are queued and sent whole, one after another in
// call order, alongside a pending Read. Send returns once its message is queued, so a sender
// does not wait for the reactor. Close, SetReadDeadline, TakeUnsent and the getters are safe
// from any thread.
//
// Failures are core::Errors whose innermost cause is the library's own message. A read or
// handshake that runs out of time Is ErrTimeout; any use after Close Is ErrClosed; a message
// above MaxMessageBytes Is ErrMessageTooLarge; a server that refused the opening handshake with
// 401 Is ErrHandshakeUnauthorized, and the status of every refused handshake is
// HandshakeStatus().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// "message too large": a message grew beyond WebSocketOptions::MaxMessageBytes.
extern const core::Error ErrMessageTooLarge;

struct WebSocketOptions {
  // Sent with the opening handshake, in order. No header of the client's own is added beyond
  // those the protocol needs (Host, Upgrade, Connection, Sec-WebSocket-*).
  net::Headers Headers;
  // Limit on TCP connect, TLS and the opening handshake together; zero means none (the
  // Context may still set one).
  core::Duration HandshakeTimeout = std::chrono::seconds(10);
  // Bytes taken from the connection per read and largest frame written at once.
  std::size_t ReadBufferBytes = 4096;
  std::size_t WriteBufferBytes = 4096;
  // Offer permessage-deflate; used when the server agrees.
  bool Compression = true;
  // zlib level of what this side compresses (1 fastest .. 9 smallest). The library's default
  // of 8 spends most of a small message's write on the search for longer matches, for a few
  // percent less on the wire.
  int CompressionLevel = 1;
  // Largest message accepted, counted after decompression; 0 means no limit. A message that
  // grows beyond it fails the Read (ErrMessageTooLarge) and closes the connection at once: no
  // more of it is read or inflated than the limit and one read's worth.
  std::uint64_t MaxMessageBytes = 0;
  // Trusted CA certificates for wss:// instead of the system store: PEM text or a PEM file.
  std::string CAPEM;
  std::string CAFile;
  // Without CAPEM and CAFile, wss:// trusts OpenSSL's default verify paths and these
  // certificates (DER) of the system's root store, asked for by each wss:// Dial on the calling
  // thread (a store can take a while to read: not on the reactor); unset:
  // platform::SystemRootCertificates (nothing beyond the default paths on POSIX, the ROOT store
  // on Windows). A failure fails the Dial; an entry that is not a certificate is skipped.
  using RootSource = std::function<core::Result<std::vector<std::string>>()>;
  RootSource SystemRoots;
  // When set, every ping from the server moves the read deadline to now + this.
  std::optional<core::Duration> PingReadExtension;
  // Limit on answering a ping: the connection is closed when the pong (and whatever was being
  // written before it) has not gone out within this time.
  core::Duration PongWriteTimeout = std::chrono::seconds(10);
  // Called on a reactor thread for every ping, with its payload, after the read deadline was
  // moved and before the pong is written. Must not block.
  std::function<void(std::string_view payload)> OnPing;
  // Messages queued and not yet written, at most: Send and Write wait for room beyond it.
  std::size_t MaxQueuedWrites = 1024;
  // A socket write that makes no progress for this long means the peer stopped reading: the
  // connection is closed and later writes fail with ErrTimeout. Zero: no limit (the Context of
  // a blocking Write still bounds it).
  core::Duration WriteStallTimeout = core::Duration::zero();
};

struct WebSocketMessage {
  std::string Data;
  bool Binary = false;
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
  // Queues one message and returns without waiting for it to be written; waits (within ctx)
  // only while MaxQueuedWrites messages are already queued. A write that fails closes the
  // connection; this and later calls then return its failure (ErrClosed after Close, an
  // ErrTimeout after a stalled write), and the pending Read fails too.
  core::Status Send(const core::Context& ctx, std::string data, bool binary = false);

  // Closes the network connection at once (no closing handshake); pending and later calls fail
  // with ErrClosed. Returns the result of closing the socket; success when already closed.
  core::Status Close();
  // True from a successful Dial until the connection is closed or fails.
  bool IsOpen() const;
  // Once the connection has closed: the messages of Send that it closed before writing them
  // whole (the one cut off mid-write included), oldest first. Each is handed out once; empty
  // while the connection is open. Messages of Write are not among them: their callers learn of
  // the failure.
  std::vector<std::string> TakeUnsent();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirelock::net
