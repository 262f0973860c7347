// The `fleet` group (the company's agents and fleet-wide bans, applied here on demand) and the
// `ai` group (the platform's threat analysis and its permanent-ban recommendations).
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

struct AIBanOptions {
  bool apply = false;
  bool all = false;
  std::string ip;
};

core::Result<std::unique_ptr<ban::Manager>> newBanManager() {
  const config::Config cfg = config::LoadOrDefault();
  return ban::Manager::NewManagerWithBackend(cfg.Ban.Duration, cfg.Ban.Backend);
}

core::Status runFleetList() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  auto agents = cloud->client->GetAgents(core::Context::Background().WithTimeout(30s));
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
    out += fmt::format("{:<36}  {:<20}  {:<10}  {:<8}  {}\n", a.ID, truncate(a.Hostname, 20), a.OS,
                       a.Online ? "online" : "offline",
                       a.LastSeen == core::Time{} ? "never" : formatTableTime(a.LastSeen, false));
  }
  printText(out);
  return {};
}

core::Status runFleetBans() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  auto bans = cloud->client->GetFleetBans(core::Context::Background().WithTimeout(30s), {});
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
                    truncate(b.Reason, 30), formatTableTime(b.CreatedAt, false));
  }
  printText(out);
  return {};
}

core::Status runFleetSync() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  printText("Syncing fleet bans from platform...\n");
  auto bans = cloud->client->GetFleetBans(core::Context::Background().WithTimeout(30s), {});
  if (!bans) return core::Fail(core::Error::Wrap("failed to fetch fleet bans", bans.error()));
  if (bans->empty()) {
    printText("No fleet bans to sync\n");
    return {};
  }
  const config::Config cfg = config::LoadOrDefault();
  auto manager = ban::Manager::NewManagerWithBackend(cfg.Ban.Duration, cfg.Ban.Backend);
  if (!manager) return core::Fail(manager.error());
  const BanCounts c = applyFleetBans(**manager, cfg.Ban.Duration, *bans, core::Now());
  printText(fmt::format("Synced {} bans ({} already applied, {} failed)\n", bans->size(), c.applied,
                        c.failed));
  return {};
}

core::Status runAIStatus() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  auto ai = cloud->client->GetAIInsights(core::Context::Background().WithTimeout(30s));
  if (!ai) return core::Fail(core::Error::Wrap("failed to fetch AI insights", ai.error()));
  std::string out = "AI Threat Intelligence Status\n" + std::string(30, '=') + "\n\n";
  out += "Model: Company-specific (trained on your fleet data)\n";
  out += fmt::format("Top Threats: {} IPs identified\n", ai->TopThreats.size());
  out += fmt::format("Permanent Ban Candidates: {} IPs recommended\n",
                     ai->PermanentBanCandidates.size());
  out += fmt::format("Subnets Analyzed: {}\n\n", ai->SubnetAnalyses.size());
  if (!ai->TopThreats.empty()) {
    out += "Top 5 Threats:\n";
    for (std::size_t i = 0; i < ai->TopThreats.size() && i < 5; ++i) {
      const auto& t = ai->TopThreats[i];
      out += fmt::format("  {}. {} (score: {:.1f}, attacks: {}, type: {})\n", i + 1, t.IP,
                         t.ThreatScore, t.AttackCount, t.Classification);
    }
  }
  printText(out);
  return {};
}

core::Status runAIRecommend() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  auto ai = cloud->client->GetAIInsights(core::Context::Background().WithTimeout(30s));
  if (!ai) return core::Fail(core::Error::Wrap("failed to fetch AI insights", ai.error()));
  const auto& candidates = ai->PermanentBanCandidates;
  if (candidates.empty()) {
    printText("No IPs currently recommended for permanent ban\n");
    return {};
  }
  std::string out = fmt::format("Permanent Ban Recommendations ({} IPs):\n\n", candidates.size());
  out += fmt::format("{:<16}  {:<6}  {:<8}  {}\n", "IP", "SCORE", "OFFENSES", "REASON");
  out += std::string(63, '-') + "\n";
  for (const auto& c : candidates) {
    out += fmt::format("{:<16}  {:5.1f}  {:8d}  {}\n", c.IP, c.ThreatScore, c.OffenseCount,
                       truncate(c.Reason, 30));
  }
  out +=
      "\nTo apply these bans, run:\n"
      "  mirelock ai ban --apply --all    # Apply all recommendations\n"
      "  mirelock ai ban --apply --ip <IP>  # Apply for specific IP\n";
  printText(out);
  return {};
}

core::Status runAIBan(const AIBanOptions& opts) {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  if (!opts.apply) {
    printText(
        "Safety check: use --apply flag to actually apply bans\n"
        "Run 'mirelock ai recommend' to see recommendations first\n");
    return {};
  }
  if (!opts.all && opts.ip.empty()) {
    return core::Fail("specify --all or --ip <IP> to select which bans to apply");
  }
  const core::Context ctx = core::Context::Background().WithTimeout(60s);
  auto ai = cloud->client->GetAIInsights(ctx);
  if (!ai) return core::Fail(core::Error::Wrap("failed to fetch AI insights", ai.error()));
  const auto& candidates = ai->PermanentBanCandidates;
  if (candidates.empty()) {
    printText("No IPs recommended for permanent ban\n");
    return {};
  }
  std::vector<AIBan> selection;
  if (!opts.ip.empty()) {
    for (const auto& c : candidates) {
      if (c.IP == opts.ip) {
        selection.push_back({c.IP, c.Reason});
        break;
      }
    }
    if (selection.empty()) {
      return core::Fail(core::Errorf("IP {} is not in the recommendations list", opts.ip));
    }
  } else {
    for (const auto& c : candidates) selection.push_back({c.IP, c.Reason});
  }
  printText(fmt::format("Applying {} permanent bans...\n", selection.size()));
  auto manager = newBanManager();
  if (!manager) return core::Fail(manager.error());
  const BanCounts c = applyAIPermanentBans(**manager, *cloud->client, ctx, selection);
  printText(fmt::format("Applied {} bans ({} failed)\n", c.applied, c.failed));
  return {};
}

}  // namespace

void registerFleetCommands(Command& root) {
  Command& group = root.AddCommand({
      .use = "fleet",
      .short_ = "Manage fleet-wide bans and agents",
      .long_ = "View and manage fleet-wide bans and agents in your company.\n\n"
               "Fleet bans propagate automatically to all agents in your company.",
  });
  group.AddCommand({.use = "list",
                    .short_ = "List all agents in the fleet",
                    .run = [](Command&, const Args&) { return runFleetList(); }});
  group.AddCommand({.use = "bans",
                    .short_ = "List company-wide fleet bans",
                    .run = [](Command&, const Args&) { return runFleetBans(); }});
  group.AddCommand({.use = "sync",
                    .short_ = "Force sync bans from platform",
                    .run = [](Command&, const Args&) { return runFleetSync(); }});
}

void registerAiCommands(Command& root) {
  Command& group = root.AddCommand({
      .use = "ai",
      .short_ = "AI threat intelligence",
      .long_ = "AI-powered threat analysis and recommendations.\n\n"
               "The AI layer analyzes attack patterns to identify repeat offenders,\n"
               "predict malicious behavior, and recommend permanent bans.",
  });
  group.AddCommand({.use = "status",
                    .short_ = "Show AI model info and last analysis",
                    .run = [](Command&, const Args&) { return runAIStatus(); }});
  group.AddCommand({.use = "recommend",
                    .short_ = "Show IPs recommended for permanent ban",
                    .run = [](Command&, const Args&) { return runAIRecommend(); }});
  auto opts = std::make_shared<AIBanOptions>();
  Command& ban =
      group.AddCommand({.use = "ban",
                        .short_ = "Apply AI-recommended permanent bans",
                        .run = [opts](Command&, const Args&) { return runAIBan(*opts); }});
  ban.BoolFlag(&opts->apply, "apply", '\0', "Apply the bans (required for safety)");
  ban.BoolFlag(&opts->all, "all", '\0', "Apply all recommended bans");
  ban.StringFlag(&opts->ip, "ip", '\0', "Apply ban for specific IP only");
}

}  // namespace mirelock::cli
