/*
 * Derives the canonical address text, supplies batch defaults that loop over the single-address
 * calls, and picks a backend by name. An empty name means the platform default. The netsh backend
 * gets a command runner and the configuration directory for its scripts.
 */
#include "ban/backend.h"

#include <fmt/format.h>

#include "core/ip.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace mirelock::ban {

std::string CanonicalAddress(std::string_view ip) {
  auto a = core::IPAddress::Parse(ip);
  // Unparsable text is returned as given. A parsed IPv4-mapped IPv6 address is unmapped, so it
  // prints as its dotted quad.
  if (!a) return std::string(ip);
  return a->Unmap().String();
}

std::vector<core::Status> Backend::BanMany(std::span<const std::string> ips, Duration duration,
                                           const std::string& reason) {
  std::vector<core::Status> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(Ban(ip, duration, reason));
  return out;
}

std::vector<core::Status> Backend::BanManyWithReasons(std::span<const std::string> ips,
                                                      Duration duration,
                                                      std::span<const std::string> reasons) {
  std::vector<core::Status> out;
  out.reserve(ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) {
    // An address with no matching reason still gets a failed status, so the result keeps one
    // status per address, in order.
    out.push_back(i < reasons.size() ? Ban(ips[i], duration, reasons[i])
                                     : core::Fail("ban batch: no reason for this address"));
  }
  return out;
}

std::vector<core::Status> Backend::UnbanMany(std::span<const std::string> ips) {
  std::vector<core::Status> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(Unban(ip));
  return out;
}

std::string_view DefaultBackendName() {
  switch (platform::HostFirewall()) {
    case platform::NativeFirewall::kNetsh:
      return kBackendNetsh;
    case platform::NativeFirewall::kNftables:
      // nftables, and any value not listed, reach the shared return below.
      break;
  }
  return kBackendNftables;
}

core::Result<std::unique_ptr<Backend>> NewBackend(std::string_view name) {
  const std::string_view selected = name.empty() ? DefaultBackendName() : name;
  // Batch scripts go to the configuration directory, which only the agent's user may write.
  if (selected == kBackendNetsh) {
    return NewWindowsFirewallBackend(platform::NewCommandRunner(), platform::ConfigDir());
  }
  if (selected == kBackendNftables) return NewNftablesBackend();
  if (selected == kBackendNone) return NewNoneBackend();
  // The message echoes the name as given; an empty name never gets here because it was replaced by
  // a known default.
  return core::Fail(core::Errorf(
      "unknown ban backend \"{}\": use \"{}\", \"{}\" or \"{}\" (empty selects the platform "
      "default, \"{}\")",
      name, kBackendNetsh, kBackendNftables, kBackendNone, DefaultBackendName()));
}

}  // namespace mirelock::ban
