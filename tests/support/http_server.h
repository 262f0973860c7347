// A loopback HTTP/1.1 server for tests of anything that talks HTTP: it listens on 127.0.0.1 at
// an ephemeral port, answers each request with the handler scripted for its method and path,
// and records every request it received. Connections are served on threads of their own, so a
// handler may block or delay (time-out and cancellation tests) without holding up others.
//
//   HttpServer server;
//   server.Reply("GET", "/v1/agent/whitelist", 200, R"([{"ip_network":"10.0.0.0/8"}])");
//   server.Handle("POST", "/v1/agent/heartbeat", [](const HttpServer::Request& r) {
//     return HttpServer::Response{.status = 200, .body = r.body};
//   });
//   ... client.Get(ctx, server.url() + "/v1/agent/whitelist") ...
//   EXPECT_EQ(server.requests()[0].Header("Authorization"), "Bearer s3cret");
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

class HttpServer {
 public:
  struct Request {
    std::string Method;
    // As sent: path plus query ("/v1/agent/attacks/list?limit=20"), or an absolute URL when
    // the server is used as a proxy.
    std::string Target;
    // The target's path without the query.
    std::string Path;
    // The query without '?', "" when none.
    std::string Query;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // Stopped when the server stops: a delaying handler waits on it so it never holds up the
    // destructor.
    std::stop_token Stopping;

    // First value of the header (case-insensitive name), or nullopt.
    std::optional<std::string> Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
  };

  struct Response {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers{};
    std::string Body{};
    // Sent with Transfer-Encoding: chunked instead of Content-Length.
    bool Chunked = false;
  };

  using Handler = std::function<Response(const Request&)>;

  struct Options {
    // Serve HTTPS with a fresh self-signed certificate for IP 127.0.0.1 (no host name);
    // ca_file() names the PEM file a client must trust.
    bool TLS = false;
  };

  // Starts listening at once; url() is valid as soon as the constructor returns.
  HttpServer() : HttpServer(Options{}) {}
  explicit HttpServer(Options options);
  // Stops: see Stop().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Scripts the answer to method + path (the query is not part of the match). A later call for
  // the same pair replaces the earlier one. Unscripted requests get 404 with body "not found".
  void Handle(std::string method, std::string path, Handler handler);
  // A fixed answer.
  void Reply(std::string method, std::string path, int status, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {});
  // The answer to any request that no scripted handler matches.
  void HandleDefault(Handler handler);

  // A handler that waits `delay` (less when the server stops) before answering `response`.
  static Handler Delayed(std::chrono::milliseconds delay, Response response);

  // "http://127.0.0.1:<port>" ("https://" with TLS), no trailing slash.
  std::string url() const;
  std::uint16_t port() const;
  // With TLS, the PEM file of the server's certificate; "" without.
  std::string ca_file() const;

  // Every request received so far, in arrival order; a request is recorded before its handler
  // runs.
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Forgets the requests recorded so far (request_count() starts again from zero).
  void ClearRequests();
  // Waits until at least n requests have arrived or `timeout` passes; true when they have.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, wakes delayed handlers, closes every connection and joins the server's
  // threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelock::testing
