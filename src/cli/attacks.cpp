// `attacks list`: recent attacks from the platform, or from the local attack store when the
// agent is not enrolled or the platform does not answer.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/platform_client.h"
#include "cloud/records.h"
#include "config/config.h"
#include "storage/store.h"

namespace mirelock::cli {
namespace {

using namespace std::chrono_literals;

// runAttacksList clamps Limit, and IP is sent only to the platform; the local-storage listing
// ignores it.
struct ListOptions {
  int Limit = 20;
  std::string IP;
};

// A row of the attack table is the platform's attack entry, its time in the zone the platform
// wrote it in; local records are shown in the same form.
using Row = cloud::AttackEntry;

// Strings within the limit are returned as they are, and only longer ones are passed to truncate
// with that limit.
std::string cut(const std::string& s, size_t limit) {
  return s.size() > limit ? truncate(s, static_cast<int>(limit)) : s;
}

std::string attackTable(const std::vector<Row>& rows) {
  // The CVE column appears only when at least one row has a CVE. In that case the rule is 110
  // dashes wide instead of 84.
  bool withCVE = false;
  for (const Row& r : rows) withCVE = withCVE || !r.CVE.empty();
  std::string out;
  if (withCVE) {
    out += fmt::format("{:<16}  {:<5}  {:<10}  {:<12}  {:<6}  {:<18}  {}\n", "SOURCE IP", "PORT",
                       "SERVICE", "TYPE", "BANNED", "CVE", "TIMESTAMP");
    out += std::string(110, '-') + "\n";
  } else {
    out += fmt::format("{:<16}  {:<5}  {:<10}  {:<12}  {:<6}  {}\n", "SOURCE IP", "PORT", "SERVICE",
                       "TYPE", "BANNED", "TIMESTAMP");
    out += std::string(84, '-') + "\n";
  }
  for (const Row& r : rows) {
    const std::string when = formatTableTime(r.Timestamp, r.TimestampOffset, true);
    const char* banned = r.WasBanned ? "yes" : "no";
    if (withCVE) {
      out += fmt::format("{:<16}  {:<5}  {:<10}  {:<12}  {:<6}  {:<18}  {}\n", cut(r.SourceIP, 16),
                         r.TargetPort, cut(r.Service, 10), cut(r.AttackType, 12), banned,
                         cut(r.CVE, 18), when);
    } else {
      out += fmt::format("{:<16}  {:<5}  {:<10}  {:<12}  {:<6}  {}\n", cut(r.SourceIP, 16),
                         r.TargetPort, cut(r.Service, 10), cut(r.AttackType, 12), banned, when);
    }
  }
  return out;
}

// Opens the store on every call and closes it on both the read-failure path and the success path;
// the result of Close is ignored.
core::Status runAttacksListLocal(int limit) {
  auto store = storage::SQLiteStore::NewSQLiteStore(config::DataDir().string());
  if (!store) return core::Fail(core::Error::Wrap("failed to open local storage", store.error()));
  auto attacks = (*store)->GetRecentAttacks(limit);
  if (!attacks) {
    (void)(*store)->Close();
    return core::Fail(core::Error::Wrap("failed to read attacks", attacks.error()));
  }
  if (attacks->empty()) {
    printText("No attacks recorded locally\n");
  } else {
    std::vector<Row> rows;
    for (const auto& a : *attacks) {
      Row& r = rows.emplace_back();
      r.SourceIP = a.SourceIP;
      r.TargetPort = a.TargetPort;
      r.Service = a.Service;
      r.AttackType = a.AttackType;
      r.WasBanned = a.WasBanned;
      // Only the first CVE match of a local record is shown.
      if (!a.CVEMatches.empty()) r.CVE = a.CVEMatches.front().CVEID;
      r.Timestamp = a.Timestamp;
      // Stored in UTC; shown in the agent's local zone.
      r.TimestampOffset = core::LocalOffsetSeconds(a.Timestamp);
    }
    printText(fmt::format("Recent Attacks — local storage ({}):\n\n", rows.size()) +
              attackTable(rows));
  }
  (void)(*store)->Close();
  return {};
}

core::Status runAttacksList(const ListOptions& opts) {
  // Values outside 1..100 become 20, not the nearest bound. For example, 0 and 500 both give 20,
  // and 100 stays 100.
  const int limit = opts.Limit >= 1 && opts.Limit <= 100 ? opts.Limit : 20;
  auto cloud = getCloudClient();
  // Without a cloud client, the command falls back to local storage silently, and the cause of
  // that error is not printed.
  if (!cloud) return runAttacksListLocal(limit);
  const core::Context ctx = core::Context::Background().WithTimeout(30s);
  auto attacks = cloud->Client->GetAttacks(ctx, limit, opts.IP);
  // A failed platform call prints its cause and then lists local records, with no --ip filter
  // applied.
  if (!attacks) {
    printText(fmt::format("Cloud unavailable ({}), showing local attacks...\n\n",
                          attacks.error().text()));
    return runAttacksListLocal(limit);
  }
  // An empty platform answer is shown as is; it does not fall back to local storage.
  if (attacks->empty()) {
    printText("No attacks recorded\n");
    return {};
  }
  printText(fmt::format("Recent Attacks ({}):\n\n", attacks->size()) + attackTable(*attacks));
  return {};
}

}  // namespace

void registerAttacksCommands(Command& root) {
  Command& attacks = root.AddCommand({
      .Use = "attacks",
      .short_ = "View captured attacks",
      .long_ = "View attacks captured by the honeypot.",
  });
  // Shared between the flag bindings and the Run lambda, so parsed flag values reach
  // runAttacksList.
  auto opts = std::make_shared<ListOptions>();
  Command& list = attacks.AddCommand(
      {.Use = "list", .short_ = "List recent attacks", .Run = [opts](Command&, const Args&) {
         return runAttacksList(*opts);
       }});
  list.IntFlag(&opts->Limit, "limit", 'n', "Number of attacks to show (max 100)");
  list.StringFlag(&opts->IP, "ip", '\0', "Filter by source IP");
}

}  // namespace mirelock::cli
