// The `fleet` group (the company's agents and fleet-wide bans, applied here on demand).
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ban/manager.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/platform_client.h"
#include "config/config.h"

namespace mirelock::cli {
namespace {

using namespace std::chrono_literals;

core::Status runFleetList() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  // Each platform call in this file gets its own 30-second timeout.
  auto agents = cloud->Client->GetAgents(core::Context::Background().WithTimeout(30s));
  if (!agents) return core::Fail(core::Error::Wrap("failed to fetch agents", agents.error()));
  if (agents->empty()) {
    printText("No agents registered in fleet\n");
    return {};
  }
  std::string out = fmt::format("Fleet Agents ({}):\n\n", agents->size());
  out += fmt::format("{:<36}  {:<20}  {:<10}  {:<8}  {}\n", "ID", "HOSTNAME", "OS", "STATUS",
                     "LAST SEEN");
  out += std::string(92, '-') + "\n";
  for (const auto& a : *agents) {
    // The hostname is cut to 20 characters by truncate, ending in "..." when it is longer. A
    // default LastSeen prints as "never" instead of a formatted time.
    out += fmt::format("{:<36}  {:<20}  {:<10}  {:<8}  {}\n", a.ID, truncate(a.Hostname, 20), a.OS,
                       a.Online ? "online" : "offline",
                       a.LastSeen == core::Time{}
                           ? "never"
                           : formatTableTime(a.LastSeen, a.LastSeenOffset, false));
  }
  printText(out);
  return {};
}

// Only reads and prints. Unlike runFleetSync, it applies nothing to this host.
core::Status runFleetBans() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  auto bans = cloud->Client->GetFleetBans(core::Context::Background().WithTimeout(30s), {});
  if (!bans) return core::Fail(core::Error::Wrap("failed to fetch fleet bans", bans.error()));
  if (bans->empty()) {
    printText("No fleet-wide bans\n");
    return {};
  }
  std::string out = fmt::format("Fleet Bans ({}):\n\n", bans->size());
  out += fmt::format("{:<16}  {:<10}  {:<30}  {}\n", "IP", "TYPE", "REASON", "CREATED");
  out += std::string(80, '-') + "\n";
  for (const auto& b : *bans) {
    out +=
        fmt::format("{:<16}  {:<10}  {:<30}  {}\n", b.IP, b.Permanent ? "permanent" : "temporary",
                    truncate(b.Reason, 30), formatTableTime(b.CreatedAt, b.CreatedAtOffset, false));
  }
  printText(out);
  return {};
}

core::Status runFleetSync() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  printText("Syncing fleet bans from platform...\n");
  // This is the same fetch as runFleetBans. The difference is that the result is applied locally
  // afterwards.
  auto bans = cloud->Client->GetFleetBans(core::Context::Background().WithTimeout(30s), {});
  if (!bans) return core::Fail(core::Error::Wrap("failed to fetch fleet bans", bans.error()));
  if (bans->empty()) {
    printText("No fleet bans to sync\n");
    return {};
  }
  // LoadOrDefault supplies the ban duration handed to applyFleetBans, so a missing file means the
  // default duration.
  const config::Config cfg = config::LoadOrDefault();
  // If the manager cannot be built, the command fails after the fetch and nothing is applied.
  auto manager = newCommandBanManager(cloud->Token);
  if (!manager) return core::Fail(manager.error());
  // The current time is taken once and passed in, so every ban in this batch is measured from the
  // same moment.
  const BanCounts c = applyFleetBans(*manager->Manager, cfg.Ban.Duration, *bans, core::Now());
  // The first number is every ban fetched. The other two come from the BanCounts result, and
  // describeBanProblems appends any details it reports.
  printText(fmt::format("Synced {} bans ({} already applied, {} failed)\n", bans->size(), c.Applied,
                        c.Failed) +
            describeBanProblems(c));
  return {};
}

}  // namespace

// Each subcommand takes no arguments and calls its run function directly.
void registerFleetCommands(Command& root) {
  Command& group = root.AddCommand({
      .Use = "fleet",
      .short_ = "Manage fleet-wide bans and agents",
      .long_ = "View and manage fleet-wide bans and agents in your company.\n\n"
               "Fleet bans propagate automatically to all agents in your company.",
  });
  group.AddCommand({.Use = "list",
                    .short_ = "List all agents in the fleet",
                    .Run = [](Command&, const Args&) { return runFleetList(); }});
  group.AddCommand({.Use = "bans",
                    .short_ = "List company-wide fleet bans",
                    .Run = [](Command&, const Args&) { return runFleetBans(); }});
  group.AddCommand({.Use = "sync",
                    .short_ = "Force sync bans from platform",
                    .Run = [](Command&, const Args&) { return runFleetSync(); }});
}

}  // namespace mirelock::cli
