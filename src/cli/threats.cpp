// The `cve` group (the signatures the agent matches payloads against) and the `threats` group
// (the platform's global threat feed, applied to this host's firewall on demand, and the
// status file of the last such sync).
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/platform_client.h"
#include "config/config.h"
#include "core/log.h"
#include "cveupdate/updater.h"
#include "net/http.h"
#include "platform/paths.h"

namespace mirelock::cli {
namespace {

using namespace std::chrono_literals;

struct CVEListOptions {
  std::string Severity;
  int Limit = 50;
};

struct ThreatsListOptions {
  int Limit = 50;
  double MinScore = 0;
};

std::unique_ptr<cveupdate::CVEUpdater> getCVEUpdater() {
  // No engine runs in a command's process: the file and the updater's list are all it uses.
  auto u = std::make_unique<cveupdate::CVEUpdater>(
      config::ConfigDir(), cveupdate::DefaultCVEUpdateURL(), net::NewCurlTransport(), nullptr);
  // An unreadable or damaged file leaves the updater empty: `cve update` replaces it, and the
  // listings show what the updater holds. Only a debugging run says why.
  if (auto st = u->LoadLocalSignatures(); !st) core::Debugf("{}", st.error().text());
  return u;
}

core::Status runCVEList(const CVEListOptions& opts) {
  auto updater = getCVEUpdater();
  std::vector<attack::CVESignature> kept;
  for (auto& s : updater->GetAllSignatures()) {
    if (opts.Severity.empty() || s.Severity == opts.Severity) kept.push_back(std::move(s));
  }
  if (kept.empty()) {
    printText("No CVE signatures match the criteria\n");
    return {};
  }
  const int total = static_cast<int>(kept.size());
  const int shown = std::max(0, std::min(opts.Limit, total));
  std::string out = fmt::format("CVE Signatures ({} total, showing {}):\n\n", total, shown);
  out += fmt::format("{:<15}  {:<10}  {:<6}  {}\n", "CVE ID", "SEVERITY", "CVSS", "NAME");
  out += std::string(58, '-') + "\n";
  for (int i = 0; i < shown; ++i) {
    const auto& s = kept[i];
    out += fmt::format("{:<15}  {:<10}  {:5.1f}  {}\n", s.CVEID, s.Severity, s.CVSSScore, s.Name);
  }
  if (shown < total) {
    out += fmt::format("\n... and {} more (use --limit to show more)\n", total - shown);
  }
  printText(out);
  return {};
}

core::Status runCVEUpdate() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  printText("Updating CVE signatures from platform...\n");
  auto updater = getCVEUpdater();
  if (auto st = updater->UpdateSignatures(core::Context::Background(), cloud->Token.Secret); !st) {
    return core::Fail(core::Error::Wrap("failed to update signatures", st.error()));
  }
  printText(fmt::format("Updated {} custom signatures\nTotal signatures available: {}\n",
                        updater->CustomSignatureCount(), updater->GetAllSignatures().size()));
  return {};
}

core::Status runCVEStatus() {
  auto updater = getCVEUpdater();
  const auto all = updater->GetAllSignatures();
  // The agent ships no signatures of its own: every one comes from the platform.
  constexpr int kBuiltIn = 0;
  std::string out = "CVE Signature Status\n" + std::string(20, '=') + "\n\n";
  out += fmt::format("Built-in signatures: {}\n", kBuiltIn);
  out += fmt::format("Custom signatures:   {}\n", updater->CustomSignatureCount());
  out += fmt::format("Total signatures:    {}\n\n", all.size());
  const core::Time last = updater->LastUpdate();
  if (last != core::Time{}) {
    out += fmt::format("Last update: {} ({} ago)\n", formatTableTime(last, true),
                       formatAgo(last, core::Now()));
  } else {
    out += "Last update: Never (run 'mirelock cve update' to fetch latest)\n";
  }
  int critical = 0, high = 0, medium = 0, low = 0;
  for (const auto& s : all) {
    if (s.Severity == "CRITICAL") ++critical;
    if (s.Severity == "HIGH") ++high;
    if (s.Severity == "MEDIUM") ++medium;
    if (s.Severity == "LOW") ++low;
  }
  out += fmt::format(
      "\nBy Severity:\n  CRITICAL: {}\n  HIGH:     {}\n  MEDIUM:   {}\n  LOW:      {}\n", critical,
      high, medium, low);
  printText(out);
  return {};
}

std::filesystem::path threatFeedStatusPath() { return config::ThreatFeedStatusPath(); }

core::Status saveThreatFeedSyncTime(core::Time t, int count) {
  const nlohmann::ordered_json j = {{"last_sync", core::FormatRFC3339Nano(t)}, {"count", count}};
  return platform::WriteFileAtomic(threatFeedStatusPath(), j.dump(), platform::kOwnerOnlyFileMode);
}

struct ThreatFeedStatus {
  core::Time LastSync{};
  int OffsetSeconds = 0;  // of the zone the time was saved in
  int Count = 0;
};

// The zone offset written at the end of an RFC 3339 text ("Z", "+01:00").
int offsetOf(std::string_view text) {
  if (text.empty() || text.back() == 'Z' || text.back() == 'z' || text.size() < 6) return 0;
  const std::string_view tail = text.substr(text.size() - 6);
  int h = 0, m = 0;
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':' || !core::ReadDigits(tail, 1, 2, h) ||
      !core::ReadDigits(tail, 4, 2, m)) {
    return 0;
  }
  return (tail[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

core::Result<ThreatFeedStatus> loadThreatFeedStatus() {
  // The file is ours and small; anything larger is not one.
  auto text = platform::ReadFile(threatFeedStatusPath(), 64 * 1024);
  if (!text) return core::Fail(text.error());
  try {
    const auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return core::Fail("threat feed status: not a JSON object");
    ThreatFeedStatus s;
    const std::string when = j.at("last_sync").get<std::string>();
    auto t = core::ParseRFC3339(when);
    if (!t) return core::Fail(t.error());
    s.LastSync = *t;
    s.OffsetSeconds = offsetOf(when);
    s.Count = j.at("count").get<int>();
    return s;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error::Wrap("threat feed status", core::Error(e.what())));
  }
}

std::string threatType(const cloud::ThreatEntry& e) {
  if (e.AttackTypes.empty()) return "unknown";
  return truncate(e.AttackTypes.front(), 10);
}

core::Status runThreatsList(const ThreatsListOptions& opts) {
  const double minScore = opts.MinScore;
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  const core::Context ctx = core::Context::Background().WithTimeout(30s);
  auto feed = cloud->Client->GetThreatFeed(ctx, core::Time{});
  if (!feed) return core::Fail(core::Error::Wrap("failed to fetch threat feed", feed.error()));
  std::vector<const cloud::ThreatEntry*> kept;
  for (const auto& e : *feed) {
    if (e.ThreatScore >= minScore) kept.push_back(&e);
  }
  if (kept.empty()) {
    printText("No threat feed entries matching criteria\n");
    return {};
  }
  const int total = static_cast<int>(kept.size());
  const int shown = std::max(0, std::min(opts.Limit, total));
  std::string out = fmt::format("Global Threat Feed ({} entries, showing {}):\n\n", total, shown);
  out += fmt::format("{:<16}  {:<6}  {:<6}  {:<10}  {}\n", "IP", "SCORE", "CONF", "TYPE", "FLAGS");
  out += std::string(64, '-') + "\n";
  for (int i = 0; i < shown; ++i) {
    const auto& e = *kept[i];
    std::string flags;
    if (e.IsBotnet) flags += "botnet ";
    if (e.IsScanner) flags += "scanner ";
    out += fmt::format("{:<16}  {:5.1f}  {:5.1f}%  {:<10}  {}\n", e.IP, e.ThreatScore,
                       e.Confidence * 100, threatType(e), flags);
  }
  if (shown < total) {
    out += fmt::format("\n... and {} more entries (use --limit to show more)\n", total - shown);
  }
  printText(out);
  return {};
}

core::Status runThreatsSync() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  printText("Syncing threat feed from platform...\n");
  const core::Context ctx = core::Context::Background().WithTimeout(60s);
  auto feed = cloud->Client->GetThreatFeed(ctx, core::Time{});
  if (!feed) return core::Fail(core::Error::Wrap("failed to fetch threat feed", feed.error()));
  if (feed->empty()) {
    printText("No threat feed entries to sync\n");
    return {};
  }
  auto bans = newCommandBanManager(cloud->Token);
  if (!bans) return core::Fail(bans.error());
  const BanCounts c = applyThreatFeedBans(*bans->Manager, *feed);
  if (auto st = saveThreatFeedSyncTime(core::Now(), c.Applied); !st) {
    printText(fmt::format("Warning: failed to save sync time: {}\n", st.error().text()));
  }
  printText(fmt::format("Synced {} threat feed entries ({} applied, {} failed)\n", feed->size(),
                        c.Applied, c.Failed) +
            describeBanProblems(c));
  return {};
}

core::Status runThreatsStatus() {
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  auto status = loadThreatFeedStatus();
  if (!status) {
    printText("Threat feed not yet synced\nRun 'mirelock threats sync' to fetch the latest feed\n");
    return {};
  }
  printText(fmt::format("Threat Feed Status:\n  Last sync: {} ({} ago)\n  Entries applied: {}\n",
                        formatTimeAtOffset(status->LastSync, status->OffsetSeconds),
                        formatAgo(status->LastSync, core::Now()), status->Count));
  return {};
}

}  // namespace

void registerCveCommands(Command& root) {
  Command& group = root.AddCommand({
      .Use = "cve",
      .short_ = "Manage CVE signatures",
      .long_ = "Manage CVE detection signatures.\n\n"
               "Mirelock includes built-in CVE signatures for detecting known exploits.\n"
               "You can update signatures from the platform or add custom signatures.",
  });
  auto opts = std::make_shared<CVEListOptions>();
  Command& list = group.AddCommand(
      {.Use = "list", .short_ = "List all CVE signatures", .Run = [opts](Command&, const Args&) {
         return runCVEList(*opts);
       }});
  list.StringFlag(&opts->Severity, "severity", 's',
                  "Filter by severity (CRITICAL, HIGH, MEDIUM, LOW)");
  list.IntFlag(&opts->Limit, "limit", 'n', "Maximum number of signatures to show");
  group.AddCommand({.Use = "update",
                    .short_ = "Update CVE signatures from platform",
                    .Run = [](Command&, const Args&) { return runCVEUpdate(); }});
  group.AddCommand({.Use = "status",
                    .short_ = "Show CVE signature status",
                    .Run = [](Command&, const Args&) { return runCVEStatus(); }});
}

void registerThreatsCommands(Command& root) {
  Command& group = root.AddCommand({
      .Use = "threats",
      .short_ = "Manage global threat feed",
      .long_ = "View and manage the global threat feed (Mirelock Blocklist).\n\n"
               "The feed contains known-bad IP addresses collected from the honeypots that the\n"
               "platform's operator runs.\n"
               "This data provides baseline protection against known attackers.",
  });
  auto opts = std::make_shared<ThreatsListOptions>();
  Command& list =
      group.AddCommand({.Use = "list",
                        .short_ = "List global threat feed entries",
                        .Run = [opts](Command&, const Args&) { return runThreatsList(*opts); }});
  list.IntFlag(&opts->Limit, "limit", 'n', "Maximum number of entries to show");
  list.FloatFlag(&opts->MinScore, "min-score", 's', "Minimum threat score (0-100)");
  group.AddCommand({.Use = "sync",
                    .short_ = "Force-pull latest threat feed",
                    .Run = [](Command&, const Args&) { return runThreatsSync(); }});
  group.AddCommand({.Use = "status",
                    .short_ = "Show last sync time and count",
                    .Run = [](Command&, const Args&) { return runThreatsStatus(); }});
}

}  // namespace mirelock::cli
