#include "hostaddr/hostaddr.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "config/endpoints.h"
#include "core/json.h"
#include "core/log.h"
#include "net/http.h"

namespace mirelock::hostaddr {
namespace {

using nlohmann::ordered_json;

// "Has an IPv4 form": IPv4, or IPv6 of the form ::ffff:a.b.c.d.
bool hasIPv4Form(const core::IPAddress& ip) { return ip.Is4() || ip.Is4In6(); }

// Neither unspecified, loopback, multicast nor link-local unicast (IPv6 addresses only).
bool isGlobalUnicast6(const core::IPAddress& ip) {
  return !ip.IsUnspecified() && !ip.IsLoopback() && ip.bytes()[0] != 0xff &&
         !ip.IsLinkLocalUnicast();
}

core::Result<std::string> preferredAddress(
    const InterfaceSource& interfaces, const std::function<bool(const core::IPAddress&)>& filter,
    std::string_view noneText) {
  auto candidates = detectIPFromInterfaces(interfaces, filter);
  if (!candidates) return core::Fail(candidates.error());
  auto best = preferredCandidate(*candidates);
  if (!best) return core::Fail(std::string(noneText));
  return best->IP;
}

}  // namespace

std::string ToJSON(const IPInfo& info) {
  ordered_json j;
  j["public_ip"] = info.PublicIP;
  if (!info.InternalIP.empty()) j["internal_ip"] = info.InternalIP;
  if (!info.IPv6.empty()) j["ipv6"] = info.IPv6;
  return j.dump();
}

std::vector<EchoService> EchoServices(const config::Endpoints& endpoints) {
  std::vector<EchoService> out;
  for (std::size_t i = 0; i < endpoints.AddressEchoURLs.size(); ++i) {
    out.push_back({endpoints.AddressEchoURLs[i],
                   i == 0 ? Parser(parseIPifyResponse) : Parser(parsePlainTextIP)});
  }
  return out;
}

std::vector<EchoService> DefaultEchoServices() { return EchoServices(config::PlatformEndpoints()); }

InterfaceSource SystemInterfaces() {
  return [] { return platform::ListInterfaces(); };
}

core::Result<IPInfo> DetectIPs(const core::Context& ctx, std::shared_ptr<net::Transport> transport,
                               std::span<const EchoService> services,
                               const InterfaceSource& interfaces) {
  auto publicIP = DetectPublicIP(ctx, std::move(transport), services);
  if (!publicIP)
    return core::Fail(core::Error::Wrap("failed to detect public IP", publicIP.error()));
  IPInfo info;
  info.PublicIP = std::move(*publicIP);
  if (auto internal = DetectInternalIP(interfaces)) info.InternalIP = std::move(*internal);
  if (auto v6 = DetectIPv6(interfaces)) info.IPv6 = std::move(*v6);
  return info;
}

core::Result<IPInfo> DetectIPs(const core::Context& ctx,
                               std::shared_ptr<net::Transport> transport) {
  const auto services = DefaultEchoServices();
  return DetectIPs(ctx, std::move(transport), services, SystemInterfaces());
}

core::Result<std::string> DetectPublicIP(const core::Context& ctx,
                                         std::shared_ptr<net::Transport> transport,
                                         std::span<const EchoService> services) {
  const net::Client client(kEchoRequestTimeout, std::move(transport));
  std::optional<core::Error> lastError;
  for (const auto& service : services) {
    auto ip = fetchIP(ctx, client, service.URL, service.Parser);
    if (!ip) {
      core::Logf("IP detection service {} failed: {}", service.URL, ip.error().text());
      lastError = ip.error();
      continue;
    }
    lastError.reset();
    if (!ip->empty() && core::IPAddress::Parse(*ip)) return std::move(*ip);
  }
  if (lastError)
    return core::Fail(core::Error::Wrap("all IP detection services failed", *lastError));
  return core::Fail("all IP detection services failed");
}

core::Result<std::string> DetectPublicIP(const core::Context& ctx,
                                         std::shared_ptr<net::Transport> transport) {
  const auto services = DefaultEchoServices();
  return DetectPublicIP(ctx, std::move(transport), services);
}

core::Result<std::string> DetectInternalIP(const InterfaceSource& interfaces) {
  return preferredAddress(
      interfaces, [](const core::IPAddress& ip) { return hasIPv4Form(ip) && isPrivateIP(ip); },
      "no internal IP found");
}

core::Result<std::string> DetectIPv6(const InterfaceSource& interfaces) {
  return preferredAddress(
      interfaces,
      [](const core::IPAddress& ip) {
        return !hasIPv4Form(ip) && !ip.IsLinkLocalUnicast() && !ip.IsLinkLocalMulticast() &&
               isGlobalUnicast6(ip);
      },
      "no IPv6 address found");
}

core::Result<std::string> fetchIP(const core::Context& ctx, const net::Client& client,
                                  const std::string& url, const Parser& parser) {
  auto resp = client.Get(ctx, url);
  if (!resp) return core::Fail(resp.error());
  if (resp->Status != 200) return core::Fail(core::Errorf("HTTP {}", resp->Status));
  return parser(resp->Body);
}

core::Result<std::string> parseIPifyResponse(std::string_view body) {
  namespace cj = core::json;
  const auto j = cj::Value::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail("invalid JSON");
  if (j.is_null()) return std::string();
  auto ip = cj::Decode([&] { return cj::Get<std::string>(cj::Object(j, "answer"), "ip"); });
  if (!ip) return core::Fail(core::Error::Wrap("invalid JSON", ip.error()));
  return ip;
}

core::Result<std::string> parsePlainTextIP(std::string_view body) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  return std::string(body);
}

core::Result<std::vector<IPCandidate>> detectIPFromInterfaces(
    const InterfaceSource& interfaces, const std::function<bool(const core::IPAddress&)>& filter) {
  auto list = interfaces();
  if (!list) return core::Fail(list.error());
  std::vector<IPCandidate> out;
  for (const auto& iface : *list) {
    if (!iface.Up || iface.Loopback) continue;
    if (!iface.Addresses) continue;
    for (const auto& addr : *iface.Addresses) {
      if (addr.IP.IsLoopback()) continue;
      if (filter(addr.IP)) out.push_back({addr.IP.Unmap().String(), iface.Name});
    }
  }
  return out;
}

std::optional<IPCandidate> preferredCandidate(std::span<const IPCandidate> candidates) {
  for (const auto& c : candidates) {
    if (c.Iface == "en0" || c.Iface == "eth0") return c;
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

bool isPrivateIP(const core::IPAddress& ip) {
  if (!hasIPv4Form(ip)) return false;
  const auto b = ip.Unmap().bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

}  // namespace mirelock::hostaddr
