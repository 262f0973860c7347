/*
 * Builds the set of addresses that banning must leave alone. NewProtectedSet creates a
 * ban::ProtectedIPs on the data directory's cache file, loads or fetches the platform list, and
 * then hands it HostOwnAddresses. HostOwnAddresses gathers every interface address, each IPv4
 * subnet's directed broadcast address and the parsed public address, without repeats and in the
 * order first seen.
 */
#include "agent/protection.h"

#include <algorithm>
#include <unordered_set>

#include "ban/backend.h"
#include "ban/protected.h"
#include "core/ip.h"
#include "core/log.h"

namespace mirelock::agent {
namespace {

// The subnet's directed broadcast address; nullopt for IPv6, /31, /32 and unknown prefixes,
// which have none.
std::optional<core::IPAddress> directedBroadcast(const platform::InterfaceAddress& a) {
  const core::IPAddress ip = a.IP.Unmap();
  if (!ip.Is4() || !a.Prefix || *a.Prefix < 0 || *a.Prefix >= 31) return std::nullopt;
  const auto& b = ip.bytes();
  std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                    (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  v |= *a.Prefix == 0 ? ~std::uint32_t{0} : (~std::uint32_t{0} >> *a.Prefix);
  return core::IPAddress::FromV4({static_cast<std::uint8_t>(v >> 24),
                                  static_cast<std::uint8_t>(v >> 16),
                                  static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

}  // namespace

std::vector<std::string> HostOwnAddresses(const hostaddr::InterfaceSource& interfaces,
                                          std::string_view publicIP) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string ip) {
    // seen drops repeats, while out keeps the first-seen order.
    if (seen.insert(ip).second) out.push_back(std::move(ip));
  };
  if (interfaces) {
    if (auto list = interfaces()) {
      for (const auto& iface : *list) {
        if (!iface.Addresses) continue;
        for (const auto& a : *iface.Addresses) {
          add(a.IP.Unmap().String());
          if (auto bc = directedBroadcast(a)) add(bc->String());
        }
      }
    }
  }
  // An empty or unparseable publicIP adds nothing.
  if (core::IPAddress::Parse(publicIP)) add(ban::CanonicalAddress(publicIP));
  return out;
}

std::unique_ptr<ban::ProtectedIPs> NewProtectedSet(const core::Context& ctx,
                                                   const ProtectionSources& sources) {
  ban::ProtectedIPsOptions opt;
  opt.Transport = sources.Transport;
  auto set = ban::ProtectedIPs::NewProtectedIPs(
      sources.DataDir.empty() ? std::string() : ban::ProtectedIPs::CachePathIn(sources.DataDir),
      opt);
  // A failed load or fetch is not fatal: the set is still returned with what it holds.
  if (auto st = set->LoadOrFetch(ctx, sources.APIURL); !st) {
    core::Logf("Warning: Failed to fetch protected infrastructure IPs: {}", st.error().text());
  }
  set->SetHostAddresses(HostOwnAddresses(
      sources.Interfaces ? sources.Interfaces : hostaddr::SystemInterfaces(), sources.PublicIP));
  return set;
}

}  // namespace mirelock::agent
