// HTTP client for the platform API, the receivers, signature and address services and release
// downloads. A Transport carries one request to one response; the libcurl transport is the
// real one, and wrappers (a debug log, test fakes) implement the same interface around it.
// Client adds the whole-request time limit that callers configure once.
//
// Threads: every call blocks the calling thread until the answer is read, the time limit
// passes or the Context is done. Transports and Clients are safe for concurrent use from any
// number of threads; never call them from a reactor thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace mirelock::net {

struct Header {
  std::string Name;
  std::string Value;
};

// Header fields in the order they were added; names compare case-insensitively. A name may
// occur more than once (Add); Set replaces every occurrence.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  // The first value of `name`, or nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string Value(std::string_view name) const { return Get(name).value_or(std::string()); }
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  const std::vector<Header>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

// Response bodies larger than this fail the request unless it sets its own cap.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{32} << 20;

struct Request {
  std::string Method = "GET";
  // Absolute http:// or https:// URL, sent as given.
  std::string URL;
  net::Headers Headers;
  // Sent when not empty (a POST is sent with Content-Length: 0 when empty).
  std::string Body;
  // Whole-request time limit (connect, send, wait, read); overrides the Client's. Zero or
  // negative means none.
  std::optional<core::Duration> Timeout;
  // Largest response body accepted; a longer body fails the request. Default
  // kDefaultMaxBodyBytes.
  std::optional<std::size_t> MaxBodyBytes;
};

// A request with method and URL checked: the method is an HTTP token, the URL absolute
// http/https with a host. Fails with "<method> <quoted>: invalid URL: <reason>" or
// "... invalid method <quoted>".
core::Result<Request> NewRequest(std::string method, std::string url, std::string body = {});

struct Response {
  int Status = 0;
  // The reason phrase of the status line ("OK", "Not Found"); may be empty.
  std::string Reason;
  // Headers of the final response (after redirects).
  net::Headers Headers;
  std::string Body;

  // "200 OK", or "200" without a reason phrase.
  std::string StatusLine() const;
};

// Carries one request and returns the complete response, whatever its status. Fails on
// anything that is not an HTTP answer: an invalid request (a header name or value holding
// CR, LF or NUL is refused before anything is sent), connection or TLS failure, the request's
// time limit (an error that Is core::ErrDeadlineExceeded), the Context being cancelled
// (core::ErrCanceled) or passing its deadline (core::ErrDeadlineExceeded), or a body above the
// cap. Error texts begin with the method and the quoted URL.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) = 0;
};

// Options of the libcurl transport. Defaults are what production uses.
struct CurlTransportOptions {
  // PEM file of trusted CA certificates instead of the system store (tests with their own CA).
  // Without it the system store is trusted: libcurl's own bundle on POSIX, the ROOT
  // certificate store on Windows (platform::HasNativeRootStore).
  std::string CAFile;
};

// The libcurl transport: TLS peer and host verification always on; proxies from the
// environment (http_proxy, https_proxy, no_proxy), except that loopback hosts are never
// proxied; redirects followed (at most 10, within the request's time limit) only on the same
// host and never from https to http: any other fails the request with "redirect to <quoted>
// refused: <why>". An Authorization header is not sent on to another scheme or port. Shared
// by whoever holds it.
std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options = {});

// A transport plus a whole-request time limit for every request it sends.
class Client {
 public:
  // `timeout` zero or negative: no limit of its own (the Context may still set one).
  // `transport` comes from whoever composes the program (one per process in production).
  Client(core::Duration timeout, std::shared_ptr<Transport> transport);

  // Sends req; a request without its own time limit gets the Client's.
  core::Result<Response> Do(const core::Context& ctx, Request req) const;
  core::Result<Response> Get(const core::Context& ctx, std::string url, Headers headers = {}) const;
  // Sets Content-Type to `content_type` unless it is empty.
  core::Result<Response> Post(const core::Context& ctx, std::string url,
                              std::string_view content_type, std::string body,
                              Headers headers = {}) const;

  core::Duration timeout() const { return timeout_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  core::Duration timeout_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace mirelock::net
