/*
 * Builds the platform's set of addresses in one of two ways: from compiled-in build settings, or
 * by deriving every address from one base URL. PlatformEndpoints picks the base-URL route when the
 * override variable is set and not empty. Both routes fill the receivers first and then derive
 * RegistrationURLs from them.
 */
#include "config/endpoints.h"

#include <array>
#include <boost/url/parse.hpp>

#include "mirelock/build_settings.h"
#include "platform/paths.h"

namespace mirelock::config {
namespace {

// Compiled-in receiver; the order of kReceivers becomes the order of Receivers and
// RegistrationURLs.
struct ReceiverSetting {
  const char* ID;
  const char* Region;
  const char* URL;
};

constexpr std::array<ReceiverSetting, 3> kReceivers = {{
    {"eu02", "eu-west", build::kReceiverEU02URL},
    {"us-east", "us-east", build::kReceiverUSEastURL},
    {"asia", "asia-southeast", build::kReceiverAsiaURL},
}};

// Gives "" when url does not parse as an absolute URI, so a receiver still gets its entry, only
// with an empty Hostname.
std::string hostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  return std::string(u->host());
}

std::string webSocketURL(std::string_view url) {
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
  return std::string(url);
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Rebuilds the list from scratch out of Receivers, so it must run after they are filled, and
// calling it again adds no duplicates.
void fillRegistration(Endpoints& e) {
  e.RegistrationURLs.clear();
  for (const auto& r : e.Receivers) e.RegistrationURLs.push_back(webSocketURL(r.URL));
}

}  // namespace

Endpoints BuiltInEndpoints() {
  Endpoints e;
  // Trimmed before "/v1/agent/version" is appended below, so a setting ending in '/' never yields
  // a double slash.
  e.APIURL = trimSlashes(build::kAPIURL);
  for (const auto& r : kReceivers) {
    std::string url = trimSlashes(r.URL);
    std::string host = hostOf(url);
    e.Receivers.push_back({r.ID, r.Region, std::move(url), std::move(host)});
  }
  fillRegistration(e);
  e.VersionURL = e.APIURL + "/v1/agent/version";
  e.ReleaseURL = trimSlashes(build::kReleaseURL);
  e.DownloadPageURL = build::kDownloadPageURL;
  e.CVEUpdateURL = build::kCVEUpdateURL;
  e.AddressEchoURLs.assign(build::kAddressEchoURLs.begin(), build::kAddressEchoURLs.end());
  return e;
}

Endpoints EndpointsForBase(std::string_view base) {
  const std::string b = trimSlashes(base);
  const std::string host = hostOf(b);
  Endpoints e;
  e.APIURL = b;
  for (const auto& r : kReceivers) {
    e.Receivers.push_back({r.ID, r.Region, b + "/receivers/" + r.ID, host});
  }
  fillRegistration(e);
  e.VersionURL = b + "/v1/agent/version";
  e.ReleaseURL = b + "/releases";
  e.DownloadPageURL = b + "/download";
  e.CVEUpdateURL = b + "/v1/agent/cve/signatures";
  e.AddressEchoURLs = {b + "/echo/1/?format=json", b + "/echo/2/ip", b + "/echo/3/",
                       b + "/echo/4/ip"};
  return e;
}

Endpoints PlatformEndpoints() {
  // An empty variable counts as unset.
  if (auto base = platform::GetEnv(kPlatformURLEnv); base && !base->empty()) {
    return EndpointsForBase(*base);
  }
  return BuiltInEndpoints();
}

std::vector<std::string> FallbackInfrastructureIPs() {
  return {build::kFallbackInfrastructureIPs.begin(), build::kFallbackInfrastructureIPs.end()};
}

}  // namespace mirelock::config
