// The `threats` group (the platform's global threat feed, applied to this host's firewall on
// demand, and the status file of the last such sync).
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
#include "platform/paths.h"

namespace mirelock::cli {
namespace {

using namespace std::chrono_literals;

// Flag values of `threats list`: Limit caps the rows printed and MinScore keeps only entries whose
// score is at least that value, so the default 0 keeps every entry.
struct ThreatsListOptions {
  int Limit = 50;
  double MinScore = 0;
};

std::filesystem::path threatFeedStatusPath() { return config::ThreatFeedStatusPath(); }

// Writes the status file atomically with owner-only permissions; the count saved is the number of
// bans applied, not the number of entries fetched, and this is what `threats status` reports as
// entries applied.
core::Status saveThreatFeedSyncTime(core::Time t, int count) {
  const nlohmann::ordered_json j = {{"last_sync", core::FormatRFC3339Nano(t)}, {"count", count}};
  return platform::WriteFileAtomic(threatFeedStatusPath(), j.dump(), platform::kOwnerOnlyFileMode);
}

// The status file once read back; the offset is kept so that the last sync time is shown in the
// zone it was saved in.
struct ThreatFeedStatus {
  core::Time LastSync{};
  int OffsetSeconds = 0;  // of the zone the time was saved in
  int Count = 0;
};

// The zone offset written at the end of an RFC 3339 text ("Z", "+01:00").
int offsetOf(std::string_view text) {
  // Anything without a full six-character "±hh:mm" tail counts as UTC: "Z", texts shorter than six
  // characters and malformed tails all give 0.
  if (text.empty() || text.back() == 'Z' || text.back() == 'z' || text.size() < 6) return 0;
  const std::string_view tail = text.substr(text.size() - 6);
  int h = 0, m = 0;
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':' || !core::ReadDigits(tail, 1, 2, h) ||
      !core::ReadDigits(tail, 4, 2, m)) {
    return 0;
  }
  // For example "+01:00" gives 1*3600 + 0*60 = 3600 and "-05:30" gives -(5*3600 + 30*60) = -19800.
  return (tail[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

// Fails on a missing or unreadable file, a non-object, a missing key, a wrongly typed value or an
// unparsable time; the caller treats each of these as never synced.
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
  // Truncated to 10 characters so the value fits the 10-wide TYPE column.
  return truncate(e.AttackTypes.front(), 10);
}

core::Status runThreatsList(const ThreatsListOptions& opts) {
  const double minScore = opts.MinScore;
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  const core::Context ctx = core::Context::Background().WithTimeout(30s);
  auto feed = cloud->Client->GetThreatFeed(ctx, core::Time{});
  if (!feed) return core::Fail(core::Error::Wrap("failed to fetch threat feed", feed.error()));
  // Pointers into *feed, which stays alive until the function returns; the entries keep the feed's
  // order.
  std::vector<const cloud::ThreatEntry*> kept;
  for (const auto& e : *feed) {
    if (e.ThreatScore >= minScore) kept.push_back(&e);
  }
  if (kept.empty()) {
    printText("No threat feed entries matching criteria\n");
    return {};
  }
  const int total = static_cast<int>(kept.size());
  // With 120 kept entries and the default limit of 50, 50 rows are printed and the footer reports
  // 70 more; a negative limit is clamped so that no rows are printed.
  const int shown = std::max(0, std::min(opts.Limit, total));
  std::string out = fmt::format("Global Threat Feed ({} entries, showing {}):\n\n", total, shown);
  out += fmt::format("{:<16}  {:<6}  {:<6}  {:<10}  {}\n", "IP", "SCORE", "CONF", "TYPE", "FLAGS");
  out += std::string(64, '-') + "\n";
  for (int i = 0; i < shown; ++i) {
    const auto& e = *kept[i];
    std::string flags;
    if (e.IsBotnet) flags += "botnet ";
    if (e.IsScanner) flags += "scanner ";
    // Confidence is multiplied by 100 before the % sign, so 0.85 prints as 85.0%.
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
  // Bans that fail are counted rather than ending the sync, so the status file is still written
  // after a partial sync.
  const BanCounts c = applyThreatFeedBans(*bans->Manager, *feed);
  // A failed save only warns: the bans have already been applied by this point.
  if (auto st = saveThreatFeedSyncTime(core::Now(), c.Applied); !st) {
    printText(fmt::format("Warning: failed to save sync time: {}\n", st.error().text()));
  }
  printText(fmt::format("Synced {} threat feed entries ({} applied, {} failed)\n", feed->size(),
                        c.Applied, c.Failed) +
            describeBanProblems(c));
  return {};
}

core::Status runThreatsStatus() {
  // The cloud client must load even though only the local status file is read, so a failure here
  // ends the command before the file is looked at.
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

void registerThreatsCommands(Command& root) {
  Command& group = root.AddCommand({
      .Use = "threats",
      .short_ = "Manage global threat feed",
      .long_ = "View and manage the global threat feed (Mirelock Blocklist).\n\n"
               "The feed contains known-bad IP addresses collected from the honeypots that the\n"
               "platform's operator runs.\n"
               "This data provides baseline protection against known attackers.",
  });
  // Shared between the flag bindings and the Run lambda, so the values parsed from the flags are
  // the ones read when the command runs, after this function has returned.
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
