// A loopback WebSocket server for tests of anything that dials one (the WebSocket client, the
// stream, enrolment). It listens on 127.0.0.1 at an ephemeral port, plain or TLS with a
// certificate from a TestCa, records every opening handshake (request headers, the extensions
// it agreed to, SNI and ALPN offers) and runs the test's handler for each accepted connection
// on a thread of its own, so a handler may block and script the conversation:
//
//   WsServer server({}, [](WsServer::Session& s) {
//     while (auto msg = s.Receive(std::chrono::seconds(30))) s.Send(*msg);
//   });
//   ... client.Dial(ctx, server.url("/v1/agent/stream")) ...
//   EXPECT_EQ(server.handshakes()[0].Header("Authorization"), "Bearer s3cret");
//
// Behaviours before the WebSocket exists: refuse the upgrade with an HTTP status, or accept TCP
// and never answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelock::testing {

class TestCa;

class WsServer {
 public:
  struct Options {
    // Serve wss:// with a certificate for `cert_dns` and `cert_ips` issued by `ca` (a CA of
    // its own when null; ca_pem() is what a client must trust).
    bool TLS = false;
    const TestCa* CA = nullptr;
    std::vector<std::string> CertDNS = {"localhost"};
    std::vector<std::string> CertIPs = {"127.0.0.1"};
    // Agree to permessage-deflate when the client offers it.
    bool Compression = true;
    // Answer the upgrade request with this status (and close) instead of 101.
    int RefuseStatus = 0;
    // Accept TCP (and TLS) but never answer the upgrade request.
    bool NeverAnswer = false;
    // After the upgrade, never read from the connection (a peer that stopped reading: the
    // client's writes back up). Receive then gets nothing and pongs are not seen.
    bool ReadMessages = true;
  };

  struct Handshake {
    std::string Target;
    std::vector<std::pair<std::string, std::string>> Headers;
    // Sec-WebSocket-Extensions of the server's 101 answer ("" when none agreed).
    std::string AgreedExtensions;
    // TLS only: the SNI name ("" when none) and the ALPN protocols offered, in order.
    std::string SNI;
    std::vector<std::string> ALPNOffered;

    std::optional<std::string> Header(std::string_view name) const;
  };

  // One accepted connection, used from its handler's thread.
  class Session {
   public:
    struct State;
    explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The next message from the client; nullopt when the connection ended, the server stops
    // or `timeout` passes.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout);
    // False when the connection has failed.
    bool Send(std::string_view text);
    bool Ping(std::string_view payload);
    // Writes `bytes` as they are onto the connection, below the WebSocket layer (frames the
    // library would not send; see ws_frames.h). False when the connection has failed.
    bool SendRaw(std::string_view bytes);
    // Waits for a pong carrying `payload`.
    bool WaitForPong(std::string_view payload, std::chrono::milliseconds timeout);
    // Waits until the client's side of the connection is gone.
    bool WaitClosed(std::chrono::milliseconds timeout);
    // Drops the TCP connection at once.
    void Drop();
    const Handshake& handshake() const;
    // Stopped when the server stops: a handler that waits should wait on it.
    std::stop_token stopping() const;

   private:
    std::shared_ptr<State> state_;
  };

  using Handler = std::function<void(Session&)>;
  // Echoes every message until the client goes away.
  static void Echo(Session& s);

  WsServer() : WsServer(Options{}) {}
  explicit WsServer(Options options, Handler handler = Echo);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // "ws://127.0.0.1:<port><path>", or "wss://localhost:<port><path>" with TLS.
  std::string url(std::string_view path = "/") const;
  std::uint16_t port() const;
  // With TLS, the CA certificate that issued the server's certificate.
  std::string ca_pem() const;

  // Opening handshakes answered (accepted or refused), in arrival order.
  std::vector<Handshake> handshakes() const;
  bool WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, wakes handlers, closes every connection and joins the server's threads.
  // Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelock::testing
