// The `ai` group (the platform's threat analysis and its permanent-ban recommendations).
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

// Flag values of `ai ban`; the flag bindings write into them and runAIBan reads them when the
// command runs.
struct AIBanOptions {
  bool Apply = false;
  bool All = false;
  // Matched against each candidate by canonical text, so another spelling of the same address
  // still finds it.
  std::string IP;
};

// Fetches the platform's insights within 30 seconds, then prints the sizes of the three lists and
// at most the first five top threats, in the order the platform sent them. The model line is fixed
// text and is not read from the answer.
core::Status runAIStatus() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  auto ai = cloud->Client->GetAIInsights(core::Context::Background().WithTimeout(30s));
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
  auto ai = cloud->Client->GetAIInsights(core::Context::Background().WithTimeout(30s));
  if (!ai) return core::Fail(core::Error::Wrap("failed to fetch AI insights", ai.error()));
  const auto& candidates = ai->PermanentBanCandidates;
  if (candidates.empty()) {
    printText("No IPs currently recommended for permanent ban\n");
    return {};
  }
  // Fixed-width columns: fmt pads but never cuts, so an IP longer than 16 characters widens its
  // row. Only the reason is cut, through truncate with a limit of 30.
  std::string out = fmt::format("Permanent Ban Recommendations ({} IPs):\n\n", candidates.size());
  out += fmt::format("{:<16}  {:<6}  {:<8}  {}\n", "IP", "SCORE", "OFFENSES", "REASON");
  // The rule is 63 dashes wide; the first three columns and their gaps use 16+2+6+2+8+2 = 36 of
  // them.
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

// The cloud client is obtained before the --apply check, so a machine that is not enrolled fails
// even on a dry run. Without --apply, a notice is printed and the command succeeds. With --apply,
// either --all or --ip is required, and --ip decides when both are given.
core::Status runAIBan(const AIBanOptions& opts) {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  if (!opts.Apply) {
    printText(
        "Safety check: use --apply flag to actually apply bans\n"
        "Run 'mirelock ai recommend' to see recommendations first\n");
    return {};
  }
  if (!opts.All && opts.IP.empty()) {
    return core::Fail("specify --all or --ip <IP> to select which bans to apply");
  }
  // One 60-second context covers both the fetch and the applying of the bans, so a slow fetch
  // leaves less time for the bans.
  const core::Context ctx = core::Context::Background().WithTimeout(60s);
  auto ai = cloud->Client->GetAIInsights(ctx);
  if (!ai) return core::Fail(core::Error::Wrap("failed to fetch AI insights", ai.error()));
  const auto& candidates = ai->PermanentBanCandidates;
  if (candidates.empty()) {
    printText("No IPs recommended for permanent ban\n");
    return {};
  }
  std::vector<AIBan> selection;
  if (!opts.IP.empty()) {
    for (const auto& c : candidates) {
      // Takes the first candidate that matches. The platform's spelling, not the typed one, is the
      // one passed on to be banned.
      if (ban::CanonicalAddress(c.IP) == ban::CanonicalAddress(opts.IP)) {
        selection.push_back({c.IP, c.Reason});
        break;
      }
    }
    if (selection.empty()) {
      return core::Fail(core::Errorf("IP {} is not in the recommendations list", opts.IP));
    }
  } else {
    for (const auto& c : candidates) selection.push_back({c.IP, c.Reason});
  }
  printText(fmt::format("Applying {} permanent bans...\n", selection.size()));
  // The ban manager is built only once a selection exists, so a refused request never touches the
  // firewall.
  auto manager = newCommandBanManager(cloud->Token);
  if (!manager) return core::Fail(manager.error());
  const BanCounts c = applyAIPermanentBans(*manager->Manager, *cloud->Client, ctx, selection);
  printText(fmt::format("Applied {} bans ({} failed)\n", c.Applied, c.Failed) +
            describeBanProblems(c));
  // Success is returned even when some bans failed; the failures show only in the printed counts
  // and problems.
  return {};
}

}  // namespace

void registerAiCommands(Command& root) {
  Command& group = root.AddCommand({
      .Use = "ai",
      .short_ = "AI threat intelligence",
      .long_ = "AI-powered threat analysis and recommendations.\n\n"
               "The AI layer analyzes attack patterns to identify repeat offenders,\n"
               "predict malicious behavior, and recommend permanent bans.",
  });
  group.AddCommand({.Use = "status",
                    .short_ = "Show AI model info and last analysis",
                    .Run = [](Command&, const Args&) { return runAIStatus(); }});
  group.AddCommand({.Use = "recommend",
                    .short_ = "Show IPs recommended for permanent ban",
                    .Run = [](Command&, const Args&) { return runAIRecommend(); }});
  // Held in a shared_ptr that the Run lambda captures, so the options outlive this function while
  // the flag bindings point into them.
  auto opts = std::make_shared<AIBanOptions>();
  Command& ban =
      group.AddCommand({.Use = "ban",
                        .short_ = "Apply AI-recommended permanent bans",
                        .Run = [opts](Command&, const Args&) { return runAIBan(*opts); }});
  ban.BoolFlag(&opts->Apply, "apply", '\0', "Apply the bans (required for safety)");
  ban.BoolFlag(&opts->All, "all", '\0', "Apply all recommended bans");
  ban.StringFlag(&opts->IP, "ip", '\0', "Apply ban for specific IP only");
}

}  // namespace mirelock::cli
