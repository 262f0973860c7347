#include "ban/backend.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "platform/host.h"
#include "platform/process.h"

namespace mirelock::ban {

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
  std::vector<core::Status> out(ips.size());
  // Groups in order of first appearance, so the firewall sees the addresses roughly as listed.
  std::unordered_map<std::string_view, std::size_t> groupOf;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto [it, inserted] = groupOf.try_emplace(reasons[i], groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<std::string> batch;
  for (const auto& group : groups) {
    batch.clear();
    for (std::size_t i : group) batch.push_back(ips[i]);
    std::vector<core::Status> r = BanMany(batch, duration, reasons[group.front()]);
    r.resize(batch.size(), core::Fail("backend returned no result"));
    for (std::size_t k = 0; k < group.size(); ++k) out[group[k]] = std::move(r[k]);
  }
  return out;
}

std::string_view DefaultBackendName() {
  switch (platform::HostFirewall()) {
    case platform::NativeFirewall::kNetsh:
      return kBackendNetsh;
    case platform::NativeFirewall::kNftables:
      break;
  }
  return kBackendNftables;
}

core::Result<std::unique_ptr<Backend>> NewBackend(std::string_view name) {
  const std::string_view selected = name.empty() ? DefaultBackendName() : name;
  if (selected == kBackendNetsh) return NewWindowsFirewallBackend(platform::NewCommandRunner());
  if (selected == kBackendNftables) return NewNftablesBackend();
  if (selected == kBackendNone) return NewNoneBackend();
  return core::Fail(core::Errorf(
      "unknown ban backend \"{}\": use \"{}\", \"{}\" or \"{}\" (empty selects the platform "
      "default, \"{}\")",
      name, kBackendNetsh, kBackendNftables, kBackendNone, DefaultBackendName()));
}

}  // namespace mirelock::ban
