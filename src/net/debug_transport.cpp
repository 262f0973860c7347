#include "net/debug_transport.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "core/duration.h"
#include "core/log.h"

namespace mirelock::net {

namespace {

constexpr std::string_view kBearer = "Bearer ";

bool isAuthorization(std::string_view name) {
  constexpr std::string_view kName = "authorization";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kName[i]) return false;
  }
  return true;
}

// The secret behind "Bearer " (or the whole value for another scheme).
std::string secretOf(const Headers& headers) {
  std::string value = headers.Value("Authorization");
  if (value.starts_with(kBearer)) return value.substr(kBearer.size());
  return value;
}

std::string maskAuthorization(std::string_view value) {
  if (value.starts_with(kBearer)) return std::string(kBearer) + std::string(kDebugMask);
  return std::string(kDebugMask);
}

void debugLog(std::string_view line) { core::Log("[WS] " + std::string(line)); }

class DebugTransport final : public Transport {
 public:
  explicit DebugTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}

  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override {
    const auto start = std::chrono::steady_clock::now();
    const std::string secret = secretOf(req.Headers);
    const std::string url = core::MaskSecret(req.URL, secret);
    debugLog(fmt::format("HTTP >>> {} {}", req.Method, url));
    for (const auto& h : req.Headers) {
      const std::string value =
          isAuthorization(h.Name) ? maskAuthorization(h.Value) : core::MaskSecret(h.Value, secret);
      debugLog(fmt::format("HTTP >>> {}: {}", h.Name, value));
    }
    if (!req.Body.empty()) {
      debugLog("HTTP REQ BODY: " + TruncateForDebug(core::MaskSecret(req.Body, secret)));
    }

    auto resp = inner_->RoundTrip(ctx, req);
    const std::string elapsed = core::FormatDuration(std::chrono::steady_clock::now() - start);
    if (!resp) {
      debugLog(fmt::format("HTTP ERR [{} {}] after {}: {}", req.Method, url, elapsed,
                           core::MaskSecret(resp.error().text(), secret)));
      return resp;
    }
    debugLog(fmt::format("HTTP <<< {} {} ({})", resp->Status, resp->StatusLine(), elapsed));
    for (const auto& h : resp->Headers) {
      debugLog(fmt::format("HTTP <<< {}: {}", h.Name, core::MaskSecret(h.Value, secret)));
    }
    if (!resp->Body.empty()) {
      debugLog("HTTP <<< BODY: " + TruncateForDebug(core::MaskSecret(resp->Body, secret)));
    }
    return resp;
  }

 private:
  std::shared_ptr<Transport> inner_;
};

}  // namespace

std::string TruncateForDebug(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...(truncated)";
}

std::shared_ptr<Transport> NewDebugTransport(std::shared_ptr<Transport> inner) {
  return std::make_shared<DebugTransport>(std::move(inner));
}

}  // namespace mirelock::net
