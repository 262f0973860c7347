#include "net/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <utility>

#include "net/http_internal.h"

namespace mirelock::net {

namespace internal {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// RFC 9110 token characters, the only ones allowed in methods and header names.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

core::Status validateURL(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return core::Fail(core::Errorf("invalid URL: {}", parsed.error().message()));
  const std::string scheme = parsed->scheme();
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
    return core::Fail(core::Errorf("invalid URL: unsupported scheme {:?}", scheme));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return core::Fail(core::Error("invalid URL: no host"));
  }
  return {};
}

}  // namespace

core::Status ValidateRequest(const Request& req) {
  if (!isToken(req.Method)) return core::Fail(core::Errorf("invalid method {:?}", req.Method));
  if (auto st = validateURL(req.URL); !st) return st;
  for (const auto& h : req.Headers) {
    if (!isToken(h.Name)) return core::Fail(core::Errorf("invalid header field name {:?}", h.Name));
    if (h.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return core::Fail(core::Errorf("invalid header field value for {:?}", h.Name));
    }
  }
  return {};
}

std::string Describe(const Request& req) {
  // A method that is not a token may hold control characters; quote it then.
  if (isToken(req.Method)) return fmt::format("{} {:?}", req.Method, req.URL);
  return fmt::format("{:?} {:?}", req.Method, req.URL);
}

}  // namespace internal

using internal::EqualsIgnoreCase;

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return EqualsIgnoreCase(h.Name, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& h : fields_) {
    if (EqualsIgnoreCase(h.Name, name)) return h.Value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : fields_) {
    if (EqualsIgnoreCase(h.Name, name)) out.push_back(h.Value);
  }
  return out;
}

core::Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  if (auto st = internal::ValidateRequest(req); !st) {
    return core::Fail(core::Error::Wrap(internal::Describe(req), st.error()));
  }
  return req;
}

std::string Response::StatusLine() const {
  return Reason.empty() ? std::to_string(Status) : fmt::format("{} {}", Status, Reason);
}

Client::Client(core::Duration timeout, std::shared_ptr<Transport> transport)
    : timeout_(timeout), transport_(std::move(transport)) {}

core::Result<Response> Client::Do(const core::Context& ctx, Request req) const {
  if (!req.Timeout) req.Timeout = timeout_;
  return transport_->RoundTrip(ctx, req);
}

core::Result<Response> Client::Get(const core::Context& ctx, std::string url,
                                   Headers headers) const {
  Request req;
  req.Method = "GET";
  req.URL = std::move(url);
  req.Headers = std::move(headers);
  return Do(ctx, std::move(req));
}

core::Result<Response> Client::Post(const core::Context& ctx, std::string url,
                                    std::string_view content_type, std::string body,
                                    Headers headers) const {
  Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Headers = std::move(headers);
  if (!content_type.empty()) req.Headers.Set("Content-Type", std::string(content_type));
  req.Body = std::move(body);
  return Do(ctx, std::move(req));
}

}  // namespace mirelock::net
