// `bans list` and `bans unban <ip>`: the firewall's bans through a short-lived ban manager
// without a cache file, beside a running agent or without one. An unban is also recorded for
// the agent's ban cache (ban::RecordUnban), so that the agent does not bring it back.
#include <algorithm>
#include <string>
#include <vector>

#include "ban/cache.h"
#include "ban/manager.h"
#include "cli/command.h"
#include "cli/output.h"
#include "config/config.h"
#include "core/time.h"

namespace mirelock::cli {
namespace {

core::Result<std::unique_ptr<ban::Manager>> newBanManager() {
  const config::Config cfg = config::LoadOrDefault();
  return ban::Manager::NewManagerWithBackend(cfg.Ban.Duration, cfg.Ban.Backend);
}

core::Status runBansList(Command&, const Args&) {
  auto m = newBanManager();
  if (!m) return core::Fail(m.error());
  auto list = (*m)->ListBanned();
  if (!list) return core::Fail(core::Error::Wrap("failed to list banned IPs", list.error()));
  if (list->empty()) {
    printText("No banned IPs\n");
    return {};
  }
  std::string out = fmt::format("Banned IPs ({}):\n", list->size());
  for (const auto& ip : *list) out += fmt::format("  {}\n", ip);
  printText(out);
  return {};
}

// The texts under which the firewall lists the address that `ip` spells (a foreign rule may
// hold an IPv4-mapped twin of an IPv4 ban).
std::vector<std::string> listedSpellings(const std::vector<std::string>& listed,
                                         const std::string& ip) {
  const std::string key = ban::CanonicalAddress(ip);
  std::vector<std::string> out;
  for (const auto& l : listed) {
    if (ban::CanonicalAddress(l) == key) out.push_back(l);
  }
  return out;
}

core::Status runBansUnban(Command&, const Args& args) {
  const std::string& ip = args.at(0);
  auto m = newBanManager();
  if (!m) return core::Fail(m.error());
  auto list = (*m)->ListBanned();
  if (!list) return core::Fail(core::Error::Wrap("failed to check banned IPs", list.error()));
  const std::vector<std::string> listed = listedSpellings(*list, ip);
  if (listed.empty()) return core::Fail(core::Errorf("{} is not banned", ip));
  for (const auto& text : listed) {
    if (auto s = (*m)->Unban(text); !s)
      return core::Fail(core::Wrapf(s.error(), "failed to unban {}", ip));
  }
  // Said only when the firewall no longer lists it: a backend that reported success without
  // lifting that element must not make this command claim it did.
  auto after = (*m)->ListBanned();
  if (!after) return core::Fail(core::Error::Wrap("failed to check banned IPs", after.error()));
  if (!listedSpellings(*after, ip).empty()) {
    return core::Fail(core::Errorf("failed to unban {}: the firewall still lists it", ip));
  }
  // A running agent's cache would otherwise write the ban back and restore it at its next
  // start.
  if (auto st = ban::RecordUnban(config::DataDir().string(), ip, core::Now()); !st) {
    printText(fmt::format(
        "Warning: failed to update the ban cache: {}; the agent may restore the ban at its next "
        "start\n",
        st.error().text()));
  }
  printText(fmt::format("Unbanned {}\n", ip));
  return {};
}

}  // namespace

void registerBansCommands(Command& root) {
  Command& bans = root.AddCommand({
      .Use = "bans",
      .short_ = "Manage banned IPs",
      .long_ = "View and manage banned IP addresses",
  });
  bans.AddCommand({.Use = "list", .short_ = "List banned IPs", .Run = runBansList});
  bans.AddCommand({.Use = "unban <ip>",
                   .short_ = "Unban an IP address",
                   .Args = ExactArgs(1),
                   .Run = runBansUnban});
}

}  // namespace mirelock::cli
