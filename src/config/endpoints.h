// The built-in platform addresses and their one runtime override.
//
// Every address is a build setting (cmake/BuildSettings.cmake). When the environment variable
// MIRELOCK_PLATFORM_URL is set and not empty, every address derives from that base B instead
// (trailing slashes of B dropped), so that an on-premises platform or the local simulator
// stands in for the whole platform:
//
//   APIURL (default cloud.api_url)  B
//   Receivers[i].URL                B + "/receivers/" + ID   (eu02, us-east, asia)
//   Receivers[i].Hostname           the host of B
//   RegistrationURLs[i]             Receivers[i].URL with http:// → ws://, https:// → wss://
//   VersionURL                      B + "/v1/agent/version"
//   ReleaseURL                      B + "/releases"
//   DownloadPageURL                 B + "/download"
//   CVEUpdateURL                    B + "/v1/agent/cve/signatures"
//   AddressEchoURLs                 B + "/echo/1/?format=json", B + "/echo/2/ip",
//                                   B + "/echo/3/", B + "/echo/4/ip"
//
// Without the override: the build settings, with RegistrationURLs from the receivers by the
// same scheme change, VersionURL = the built-in API base + "/v1/agent/version", and each
// receiver's Hostname the host of its URL.
//
// The fallback protected addresses are IP addresses of the platform's servers, not URLs: they
// are build settings only and do not follow the override.
//
// All functions read the environment on every call and are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirelock::config {

inline constexpr std::string_view kPlatformURLEnv = "MIRELOCK_PLATFORM_URL";

// One built-in receiver (the platform's attack receivers, in failover and enrolment order).
struct ReceiverEndpoint {
  std::string ID;      // "eu02", "us-east", "asia"
  std::string Region;  // "eu-west", "us-east", "asia-southeast"
  std::string URL;     // HTTPS base URL, no trailing slash
  std::string Hostname;

  bool operator==(const ReceiverEndpoint&) const = default;
};

struct Endpoints {
  std::string APIURL;
  std::vector<ReceiverEndpoint> Receivers;
  // WebSocket base URLs of the receivers, same order; "/v1/register" is appended by enrolment.
  std::vector<std::string> RegistrationURLs;
  std::string VersionURL;
  std::string ReleaseURL;
  std::string DownloadPageURL;
  std::string CVEUpdateURL;
  // The four public address echo services, in the order tried: the first answers JSON, the
  // others plain text.
  std::vector<std::string> AddressEchoURLs;

  bool operator==(const Endpoints&) const = default;
};

// The build settings, ignoring the environment.
Endpoints BuiltInEndpoints();

// Every address derived from base as described above.
Endpoints EndpointsForBase(std::string_view base);

// EndpointsForBase($MIRELOCK_PLATFORM_URL) when the variable is set and not empty, else
// BuiltInEndpoints().
Endpoints PlatformEndpoints();

// The four fallback protected infrastructure addresses (IPv4 texts), build settings only.
std::vector<std::string> FallbackInfrastructureIPs();

}  // namespace mirelock::config
