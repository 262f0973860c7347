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
#include "config/config.h"
#include "storage/store.h"

namespace mirelock::cli {
namespace {

using namespace std::chrono_literals;

struct ListOptions {
  int limit = 20;
  std::string ip;
};

// One row of the attack table, whichever side it came from.
struct Row {
  std::string sourceIP;
  int targetPort = 0;
  std::string service;
  std::string attackType;
  bool wasBanned = false;
  std::string cve;
  core::Time timestamp{};
};

std::string cut(const std::string& s, size_t limit) {
  return s.size() > limit ? truncate(s, static_cast<int>(limit)) : s;
}

std::string attackTable(const std::vector<Row>& rows) {
  bool withCVE = false;
  for (const Row& r : rows) withCVE = withCVE || !r.cve.empty();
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
    const std::string when = formatTableTime(r.timestamp, true);
    const char* banned = r.wasBanned ? "yes" : "no";
    if (withCVE) {
      out += fmt::format("{:<16}  {:<5}  {:<10}  {:<12}  {:<6}  {:<18}  {}\n", cut(r.sourceIP, 16),
                         r.targetPort, cut(r.service, 10), cut(r.attackType, 12), banned,
                         cut(r.cve, 18), when);
    } else {
      out += fmt::format("{:<16}  {:<5}  {:<10}  {:<12}  {:<6}  {}\n", cut(r.sourceIP, 16),
                         r.targetPort, cut(r.service, 10), cut(r.attackType, 12), banned, when);
    }
  }
  return out;
}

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
      rows.push_back({a.SourceIP, a.TargetPort, a.Service, a.AttackType, a.WasBanned,
                      a.CVEMatches.empty() ? std::string() : a.CVEMatches.front().CVEID,
                      a.Timestamp});
    }
    printText(fmt::format("Recent Attacks — local storage ({}):\n\n", rows.size()) +
              attackTable(rows));
  }
  (void)(*store)->Close();
  return {};
}

core::Status runAttacksList(const ListOptions& opts) {
  const int limit = opts.limit >= 1 && opts.limit <= 100 ? opts.limit : 20;
  auto cloud = getCloudClient();
  if (!cloud) return runAttacksListLocal(limit);
  const core::Context ctx = core::Context::Background().WithTimeout(30s);
  auto attacks = cloud->client->GetAttacks(ctx, limit, opts.ip);
  if (!attacks) {
    printText(fmt::format("Cloud unavailable ({}), showing local attacks...\n\n",
                          attacks.error().text()));
    return runAttacksListLocal(limit);
  }
  if (attacks->empty()) {
    printText("No attacks recorded\n");
    return {};
  }
  std::vector<Row> rows;
  for (const auto& a : *attacks) {
    rows.push_back(
        {a.SourceIP, a.TargetPort, a.Service, a.AttackType, a.WasBanned, a.CVE, a.Timestamp});
  }
  printText(fmt::format("Recent Attacks ({}):\n\n", rows.size()) + attackTable(rows));
  return {};
}

}  // namespace

void registerAttacksCommands(Command& root) {
  Command& attacks = root.AddCommand({
      .use = "attacks",
      .short_ = "View captured attacks",
      .long_ = "View attacks captured by the honeypot.",
  });
  auto opts = std::make_shared<ListOptions>();
  Command& list = attacks.AddCommand(
      {.use = "list", .short_ = "List recent attacks", .run = [opts](Command&, const Args&) {
         return runAttacksList(*opts);
       }});
  list.IntFlag(&opts->limit, "limit", 'n', "Number of attacks to show (max 100)");
  list.StringFlag(&opts->ip, "ip", '\0', "Filter by source IP");
}

}  // namespace mirelock::cli
