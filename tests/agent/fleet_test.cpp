// Bans and whitelist entries from the platform: the threat feed, fleet ban commands, the fleet
// ban list and its incremental mark, fleet syncs and the platform whitelist, against the
// simulator with a recording ban backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "ban/manager.h"
#include "ban_recorder.h"
#include "cloud/records.h"
#include "core/time.h"
#include "support/manual_clock.h"
#include "whitelist/whitelist.h"

namespace mirelock::agent::testing {
namespace {

using nlohmann::json;

// %XX sequences of a query decoded, for comparing times the client escaped.
std::string unescape(const std::string& s) {
  // Each "%XX" becomes the byte whose hex value is XX, and every other character is copied
  // unchanged. For example, "a%3Ab" decodes to "a:b". The agent's client escapes the query, and
  // the fleet-ban checks compare it with a time formatted by cloud::FormatQueryTime.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound i + 2 < s.size() requires both hex digits to exist, so a '%' among the last two
    // characters is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // This skips the two digits, and the loop's ++i then moves past the second one.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Creation and expiry times in the JSON answered to the agent are written in this form.
std::string timeText(core::Time t) { return core::FormatRFC3339Nano(t, true); }

// The fixture adds helpers on top of AgentTest. They build the agent over a recording ban backend,
// give the simulator canned GET answers, and read back the agent's ban entries and the count of
// matching log lines.
class FleetTest : public AgentTest {
 protected:
  void BuildRecording(AgentSetup setup = {}, Options options = {}) {
    // A fresh record is made for each build. PeriodicLoopsKeepTheirSchedule rebuilds the agent
    // once per row, so no row sees another row's calls.
    record_ = std::make_shared<BanRecord>();
    // The factory captures the shared_ptr by value, so every backend it creates writes into the
    // record the test reads through record_.
    options.BanBackend = [r = record_] { return std::make_unique<RecordingBanBackend>(r); };
    // This overrides whatever duration the caller put in setup, so default-length bans can be
    // compared with kDefaultBan.
    setup.BanDuration = kDefaultBan;
    Build(setup, std::move(options));
  }
  void Answer(const std::string& path, const json& body) {
    // The Override carries no Times, unlike the heartbeat tests. The fleet-ban tests call this
    // again for the same path to answer a second list.
    sim_->SetResponse("GET", path, platformsim::Override{.Status = 200, .Body = body.dump()});
  }
  std::optional<ban::BanEntry> Entry(const std::string& ip) {
    // This reads the agent's ban cache. An address the backend refused, or one that was never
    // banned, gives an empty optional.
    return agent_->Bans().cache().GetEntry(ip);
  }
  core::Duration Length(const std::string& ip) {
    auto e = Entry(ip);
    // A missing entry gives zero, so a refused ban compares unequal to any real length. For
    // example, a default ban gives 2h.
    return e ? e->ExpiresAt - e->BannedAt : core::Duration::zero();
  }
  // Log lines that contain `needle`.
  static int Count(const LogCapture& log, const std::string& needle) {
    int n = 0;
    // The bool adds 1 per matching line, so the result counts lines, not occurrences of the
    // needle.
    for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Runs a periodic loop of the agent on a thread until the returned guard goes.
  template <typename F>
  std::jthread RunLoop(F loop) {
    // The member-function pointer is called on the agent with a Context built from the jthread's
    // stop token. Destroying the std::jthread requests stop and joins, so a loop ends when its
    // guard leaves scope.
    return std::jthread(
        [this, loop](std::stop_token stop) { (agent_.get()->*loop)(core::Context(stop)); });
  }

  // Fleet commands with no duration, fleet-list entries with no usable expiry, and sync entries
  // that are not permanent all get this length.
  static constexpr core::Duration kDefaultBan = std::chrono::hours(2);
  // This record is shared with every backend the factory creates.
  std::shared_ptr<BanRecord> record_;
};

// The rows show the feed's thresholds: a score of at least 50 with a confidence of at least 0.7.
// The reason prints the score to one decimal and the confidence as a rounded percent, with botnet
// and scanner appended. For example, 66.66 and 0.755 give "score=66.7,conf=76%,scanner".
TEST_F(FleetTest, ThreatFeedThresholdsReasonsAndCounting) {
  BuildRecording();
  // This ban exists before the feed runs. The feed must keep its reason, and it is the one
  // SingleBans() call counted below.
  ASSERT_TRUE(agent_->Bans().BanWithDuration("198.51.100.6", 1h, "earlier"));
  // The recording backend refuses this address, and the agent logs "firewall refused" with the
  // address.
  record_->FailFor = {"203.0.113.7"};
  struct Row {
    std::string IP;
    double score, Confidence;
    bool botnet, Scanner;
    std::optional<std::string> Reason;  // set: banned with this Reason
  };
  const std::vector<Row> rows = {
      {"203.0.113.1", 50.0, 0.7, false, false, "threat_feed:score=50.0,conf=70%"},
      {"203.0.113.2", 90, 0.69, false, false, std::nullopt},
      {"203.0.113.3", 49.9, 0.95, false, false, std::nullopt},
      {"203.0.113.4", 87.5, 0.92, true, false, "threat_feed:score=87.5,conf=92%,botnet"},
      {"2001:db8::5", 100, 1.0, true, true, "threat_feed:score=100.0,conf=100%,botnet,scanner"},
      {"198.51.100.6", 60, 0.8, false, true, std::nullopt},   // banned before: skipped
      {"203.0.113.4", 70, 0.8, false, true, std::nullopt},    // repeat: the first one counts
      {"203.0.113.7", 95, 0.99, false, false, std::nullopt},  // the firewall refuses it
      {"203.0.113.8", 66.66, 0.755, false, true, "threat_feed:score=66.7,conf=76%,scanner"},
      {"127.0.0.1", 99, 0.99, false, false, std::nullopt},  // loopback: skipped, not counted
  };
  json feed = json::array();
  for (const auto& r : rows) {
    feed.push_back({{"ip", r.IP},
                    {"threat_score", r.score},
                    {"confidence", r.Confidence},
                    {"is_botnet", r.botnet},
                    {"is_scanner", r.Scanner},
                    {"attack_types", {"ssh"}}});
  }
  Answer("/v1/agent/threat-feed", feed);
  LogCapture log;
  // Taking a baseline means the difference counts only the bans this fetch adds.
  const auto before = agent_->TotalBans();

  agent_->fetchAndApplyThreatFeed(core::Context::Background());

  for (const auto& r : rows) {
    SCOPED_TRACE(r.IP);
    // Rows without a Reason are checked separately below, because each is skipped for its own
    // cause.
    if (!r.Reason) continue;
    ASSERT_TRUE(Entry(r.IP).has_value());
    EXPECT_EQ(Entry(r.IP)->Reason, *r.Reason);
    EXPECT_EQ(Length(r.IP), ban::DurationThreatFeed);
  }
  for (const char* ip : {"203.0.113.2", "203.0.113.3", "203.0.113.7"}) {
    EXPECT_FALSE(agent_->Bans().IsBanned(ip)) << ip;
  }
  EXPECT_EQ(Entry("198.51.100.6")->Reason, "earlier");
  EXPECT_EQ(agent_->TotalBans() - before, 4);
  EXPECT_EQ(Count(log, "Applied 4 threat feed bans"), 1) << log.all();
  EXPECT_EQ(Count(log, "Skipped threat feed ban for 127.0.0.1: loopback address"), 1) << log.all();
  EXPECT_EQ(Count(log,
                  "Failed to apply threat feed ban for 203.0.113.7: firewall refused "
                  "203.0.113.7"),
            1)
      << log.all();
  // Every reason in one batch; only the earlier single ban went one by one.
  EXPECT_EQ(record_->Batches(), std::vector<std::size_t>{5});
  // The batch of 5 holds the four applied addresses plus 203.0.113.7. The refusal happens inside
  // the batch call, so the address still reaches the backend.
  EXPECT_EQ(record_->SingleBans(), 1);
  // The whole feed was asked for.
  auto asked = Requests("/v1/agent/threat-feed");
  ASSERT_EQ(asked.size(), 1u);
  // The threat feed is fetched without any since parameter.
  EXPECT_EQ(asked[0].Query, "");
}

TEST_F(FleetTest, ThreatFeedWithNothingToBanSaysNothing) {
  BuildRecording();
  // A score of 10 is below the threshold. With nothing to ban, the fetch logs no "threat feed
  // bans" line at all, not even "Applied 0".
  Answer("/v1/agent/threat-feed",
         json::array({{{"ip", "203.0.113.1"}, {"threat_score", 10}, {"confidence", 0.9}}}));
  LogCapture log;
  agent_->fetchAndApplyThreatFeed(core::Context::Background());
  EXPECT_EQ(Count(log, "threat feed bans"), 0) << log.all();
  EXPECT_EQ(agent_->TotalBans(), 0);
}

TEST_F(FleetTest, FleetBanCommands) {
  BuildRecording();
  record_->FailFor = {"203.0.113.14"};
  struct Row {
    std::string action, IP, Duration;
    std::optional<core::Duration> Banned;  // set: banned for this long
    std::string Line;                      // expected log line ("" for none)
  };
  // The rows show the rules. An empty action acts as "ban", an empty duration gives kDefaultBan,
  // and "1h30m" parses to 90min. Unknown units, non-positive lengths and lengths the agent rejects
  // as invalid are refused outright. An unknown action such as "block" is ignored silently.
  const std::vector<Row> rows = {
      {"", "203.0.113.10", "", kDefaultBan, "Applied fleet ban for 203.0.113.10"},
      {"ban", "203.0.113.11", "48h", 48h, "Applied fleet ban for 203.0.113.11"},
      // A length the agent cannot read or use is refused, not replaced by the default.
      {"ban", "203.0.113.12", "2d", std::nullopt,
       "Refused fleet ban for 203.0.113.12: unknown unit \"d\" in duration \"2d\""},
      {"ban", "203.0.113.16", "-5h", std::nullopt,
       "Refused fleet ban for 203.0.113.16: duration \"-5h\" is not positive"},
      {"ban", "203.0.113.17", "0s", std::nullopt,
       "Refused fleet ban for 203.0.113.17: duration \"0s\" is not positive"},
      {"ban", "203.0.113.18", "99999999h", std::nullopt,
       "Refused fleet ban for 203.0.113.18: invalid duration \"99999999h\""},
      {"ban", "203.0.113.13", "1h30m", 90min, "Applied fleet ban for 203.0.113.13"},
      {"ban", "203.0.113.14", "", std::nullopt,
       "Failed to apply fleet ban for 203.0.113.14: firewall refused 203.0.113.14"},
      {"unban", "203.0.113.10", "", std::nullopt, "Applied fleet unban for 203.0.113.10"},
      {"block", "203.0.113.15", "", std::nullopt, ""},
  };
  // All rows run against one agent in order, so the "unban" row lifts the ban made by the first
  // row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.action + " " + r.IP + " " + r.Duration);
    // A fresh capture per row keeps Count from seeing earlier rows' lines.
    LogCapture log;
    const auto before = agent_->TotalBans();
    cloud::FleetBanMessage m;
    m.Action = r.action;
    m.IP = r.IP;
    m.Duration = r.Duration;
    // The message's reason is not used; every applied fleet ban is stored with the reason "Fleet
    // ban".
    m.Reason = "spread from another host";
    agent_->onFleetBan(m);
    if (r.Banned) {
      ASSERT_TRUE(Entry(r.IP).has_value());
      EXPECT_EQ(Length(r.IP), *r.Banned);
      EXPECT_EQ(Entry(r.IP)->Reason, "Fleet ban");
      EXPECT_EQ(agent_->TotalBans(), before + 1);
    } else {
      EXPECT_FALSE(agent_->Bans().IsBanned(r.IP));
      EXPECT_EQ(agent_->TotalBans(), before);
    }
    if (r.Line.empty()) {
      // With no expected line, no log line may mention the address at all.
      EXPECT_EQ(Count(log, r.IP), 0) << log.all();
    } else {
      EXPECT_EQ(Count(log, r.Line), 1) << log.all();
    }
  }
  // Only the "unban" row reached the backend's unban call.
  EXPECT_EQ(record_->Unbans(), std::vector<std::string>{"203.0.113.10"});
}

// The platform's bans never reach the host's own addresses, the platform's servers, or the
// addresses no attacker holds, by any of the four roads; each such entry is logged as skipped.
TEST_F(FleetTest, TheHostItselfIsNeverBanned) {
  AgentSetup setup;
  // EchoIP is the host's public address, and ProtectedIPs is the platform's list. The rows expect
  // both to be skipped along with the build's fallback address 192.0.2.250.
  setup.Sim.EchoIP = "203.0.113.50";
  setup.Sim.ProtectedIPs = {"198.51.100.77"};
  Options o;
  o.Interfaces = [] {
    platform::NetworkInterface lo{.Name = "lo", .Up = true, .Loopback = true};
    lo.Addresses =
        std::vector<platform::InterfaceAddress>{{*core::IPAddress::Parse("127.0.0.1"), 8}};
    platform::NetworkInterface eth{.Name = "eth0", .Up = true};
    eth.Addresses =
        std::vector<platform::InterfaceAddress>{{*core::IPAddress::Parse("198.51.100.40"), 24},
                                                {*core::IPAddress::Parse("2001:db8::40"), 64},
                                                {*core::IPAddress::Parse("fe80::40"), 64}};
    platform::NetworkInterface down{.Name = "eth1", .Up = false};
    down.Addresses =
        std::vector<platform::InterfaceAddress>{{*core::IPAddress::Parse("192.0.2.60"), 30}};
    return core::Result<std::vector<platform::NetworkInterface>>(
        std::vector<platform::NetworkInterface>{lo, eth, down});
  };
  BuildRecording(setup, o);
  struct Row {
    std::string IP, Why;
  } rows[] = {
      {"192.0.2.250", "protected infrastructure address"},    // the build's fallback list
      {"198.51.100.77", "protected infrastructure address"},  // the platform's list
      {"203.0.113.50", "the host's own address"},             // public
      {"198.51.100.40", "the host's own address"},
      {"::ffff:198.51.100.40", "the host's own address"},
      {"198.51.100.255", "the host's own address"},  // its subnet's broadcast
      {"2001:DB8::40", "the host's own address"},
      {"fe80::40", "the host's own address"},
      {"192.0.2.60", "the host's own address"},  // an interface that is down
      {"192.0.2.63", "the host's own address"},
      {"0.0.0.0", "unspecified address"},
      {"::", "unspecified address"},
      {"255.255.255.255", "broadcast address"},
      {"224.0.0.1", "multicast address"},
      {"ff02::1", "multicast address"},
  };
  LogCapture log;
  json list = json::array(), feed = json::array();
  cloud::FleetSyncMessage sync;
  sync.FleetName = "prod";
  // Each address first goes through a fleet ban command here. The same addresses then go into a
  // sync message, a fleet-ban list and a threat feed.
  for (const auto& r : rows) {
    cloud::FleetBanMessage m;
    m.IP = r.IP;
    agent_->onFleetBan(m);
    EXPECT_EQ(Count(log, "Skipped fleet ban for " + r.IP + ": " + r.Why), 1) << log.all();
    EXPECT_EQ(Count(log, "Applied fleet ban for " + r.IP), 0) << log.all();
    sync.Bans.push_back({r.IP, "", false});
    list.push_back({{"ip", r.IP}, {"created_at", timeText(core::Now())}});
    // A score of 90 with a confidence of 0.9 passes the feed thresholds, so only the host and
    // address checks can skip these entries.
    feed.push_back({{"ip", r.IP}, {"threat_score", 90}, {"confidence", 0.9}});
  }
  agent_->onFleetSync(sync);
  Answer("/v1/agent/fleet-bans", list);
  agent_->fetchAndApplyFleetBans(core::Context::Background(), std::nullopt);
  Answer("/v1/agent/threat-feed", feed);
  agent_->fetchAndApplyThreatFeed(core::Context::Background());

  EXPECT_EQ(Count(log, "Fleet sync complete: 0 bans applied"), 1) << log.all();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.IP);
    EXPECT_FALSE(agent_->Bans().IsBanned(r.IP));
    EXPECT_EQ(Count(log, "Skipped fleet sync ban for " + r.IP + ": " + r.Why), 1);
    EXPECT_EQ(Count(log, "Skipped threat feed ban for " + r.IP + ": " + r.Why), 1);
  }
  // No route logs an "Applied" line. The sync's summary reads "Fleet sync complete", which does
  // not contain that word.
  EXPECT_EQ(Count(log, "Applied"), 0) << log.all();
  EXPECT_EQ(record_->SingleBans(), 0);
  EXPECT_TRUE(record_->Batches().empty());
  EXPECT_EQ(agent_->TotalBans(), 0);
  // A neighbour of the host is an attacker like any other.
  cloud::FleetBanMessage m;
  m.IP = "198.51.100.41";
  agent_->onFleetBan(m);
  // This address shares eth0's /24 but is neither the host's address nor the broadcast address, so
  // it is banned.
  EXPECT_TRUE(agent_->Bans().IsBanned("198.51.100.41"));
}

// The firewall keeps canonical addresses; a ban lifted under another spelling is gone, and the
// same fleet ban again bans again.
TEST_F(FleetTest, FleetBansAreComparedAsAddresses) {
  BuildRecording();
  LogCapture log;
  cloud::FleetBanMessage m;
  m.IP = "2001:DB8::BAD";
  agent_->onFleetBan(m);
  // The ban made under an uppercase spelling is found under the lowercase one.
  EXPECT_TRUE(agent_->Bans().IsBanned("2001:db8::bad"));
  m.Action = "unban";
  m.IP = "2001:db8::bad";
  agent_->onFleetBan(m);
  EXPECT_FALSE(agent_->Bans().IsBanned("2001:DB8::BAD"));
  EXPECT_EQ(agent_->Bans().BannedCount(), 0);
  m.Action = "ban";
  m.IP = "2001:DB8::BAD";
  const int before = record_->SingleBans();
  agent_->onFleetBan(m);
  // After the unban, the same address reaches the firewall again instead of being treated as
  // already banned.
  EXPECT_EQ(record_->SingleBans(), before + 1);  // asked of the firewall again
  EXPECT_TRUE(agent_->Bans().IsBanned("2001:db8::bad"));
  // The backend receives the lowercase spelling even though the ban command used capitals.
  EXPECT_EQ(record_->Unbans(), std::vector<std::string>{"2001:db8::bad"});

  // A list spelling one address twice bans it once.
  cloud::FleetSyncMessage sync;
  // An IPv4-mapped IPv6 address and the plain IPv4 address are the same address, so one ban is
  // applied and the summary says 1.
  sync.Bans = {{"::ffff:203.0.113.77", "", false}, {"203.0.113.77", "", false}};
  agent_->onFleetSync(sync);
  EXPECT_TRUE(agent_->Bans().IsBanned("203.0.113.77"));
  EXPECT_EQ(Count(log, "Fleet sync complete: 1 bans applied"), 1) << log.all();
}

TEST_F(FleetTest, FleetBanListDurationsReasonsAndMark) {
  Options o;
  // The short interval lets the loop started at the end fetch soon after it starts.
  o.FleetBanSyncInterval = 50ms;
  BuildRecording({}, o);
  ASSERT_TRUE(agent_->Bans().BanWithDuration("203.0.113.25", 1h, "earlier"));
  record_->FailFor = {"203.0.113.26"};
  const core::Time now = core::Now();
  // This is the newest created_at in the first list, the value the mark takes after the first
  // fetch.
  const core::Time newest = now - 1h;
  json list = json::array({
      {{"ip", "203.0.113.20"},
       {"reason", ""},
       {"permanent", true},
       {"created_at", timeText(now - 3h)}},
      {{"ip", "203.0.113.21"},
       {"reason", "ssh brute force"},
       {"expires_at", timeText(now + 1h)},
       {"created_at", timeText(newest)}},
      {{"ip", "203.0.113.22"}, {"reason", "scan"}, {"created_at", timeText(now - 2h)}},
      {{"ip", "203.0.113.23"},
       {"expires_at", timeText(now - 1min)},
       {"created_at", timeText(now - 2h)}},
      {{"ip", "203.0.113.24"},
       {"expires_at", "0001-01-01T00:00:00Z"},
       {"created_at", timeText(now - 2h)}},
      {{"ip", "203.0.113.25"}, {"created_at", timeText(now - 2h)}},
      {{"ip", "203.0.113.26"}, {"created_at", timeText(now - 2h)}},
  });
  Answer("/v1/agent/fleet-bans", list);
  LogCapture log;

  agent_->fetchAndApplyFleetBans(core::Context::Background(), std::nullopt);

  // The rows show the list's rules. "permanent" gives DurationPermanent, and an empty or missing
  // reason becomes "fleet_ban" while any other reason becomes "fleet_ban:<reason>". A past
  // expires_at is skipped without a failure line, and the zero time counts as no expiry, which
  // gives kDefaultBan.
  EXPECT_EQ(Length("203.0.113.20"), ban::DurationPermanent);
  EXPECT_EQ(Entry("203.0.113.20")->Reason, "fleet_ban");
  // The length is the time left until expires_at, which is somewhat under 1h because time passes
  // after the list was built.
  EXPECT_LE(Length("203.0.113.21"), 1h);
  EXPECT_GT(Length("203.0.113.21"), 59min);
  EXPECT_EQ(Entry("203.0.113.21")->Reason, "fleet_ban:ssh brute force");
  EXPECT_EQ(Length("203.0.113.22"), kDefaultBan);
  EXPECT_EQ(Entry("203.0.113.22")->Reason, "fleet_ban:scan");
  EXPECT_FALSE(agent_->Bans().IsBanned("203.0.113.23"));  // expired: skipped
  EXPECT_EQ(Length("203.0.113.24"), kDefaultBan);         // zero expiry: no end date
  EXPECT_EQ(Entry("203.0.113.25")->Reason, "earlier");
  EXPECT_FALSE(agent_->Bans().IsBanned("203.0.113.26"));
  EXPECT_EQ(agent_->TotalBans(), 4);
  EXPECT_EQ(Count(log, "Failed to apply fleet ban for 203.0.113.26: firewall refused"), 1)
      << log.all();
  // A fetch given std::nullopt logs incremental=false, while the periodic loop's fetch in the next
  // test logs incremental=true.
  EXPECT_EQ(Count(log, "Applied 4 fleet bans (incremental=false)"), 1) << log.all();
  EXPECT_EQ(Count(log, "Failed to apply fleet ban for 203.0.113.23"), 0) << log.all();

  // A list of addresses that are all banned applies nothing and says nothing, but still moves
  // the mark to its newest creation time...
  const core::Time later = now - 30min;
  Answer("/v1/agent/fleet-bans",
         json::array({{{"ip", "203.0.113.20"}, {"created_at", timeText(later)}},
                      {{"ip", "203.0.113.22"}, {"created_at", timeText(now - 5h)}}}));
  agent_->fetchAndApplyFleetBans(core::Context::Background(), std::nullopt);
  // The one match is still the first fetch's line; this fetch applied nothing and logged no
  // Applied line.
  EXPECT_EQ(Count(log, "Applied"), 1) << log.all();
  EXPECT_EQ(agent_->TotalBans(), 4);

  // ...which the periodic fetch then sends.
  const auto seq = sim_->LastSeq();
  auto loop = RunLoop(&Agent::fleetBanSyncLoop);
  auto asked = sim_->WaitForRequest("GET", "/v1/agent/fleet-bans", kEventTimeout, seq);
  ASSERT_TRUE(asked.has_value());
  // The periodic fetch asks only for bans created since the mark left by the second fetch.
  EXPECT_EQ(unescape(asked->Query), "since=" + cloud::FormatQueryTime(later));
}

TEST_F(FleetTest, FirstPeriodicFetchAfterAnEmptyStartSendsTheZeroTime) {
  mirelock::testing::ManualClock clock;
  Options o;
  o.Clock = &clock;
  BuildRecording({}, o);
  // An empty list applies nothing, logs no "fleet bans" line and leaves the mark unset.
  Answer("/v1/agent/fleet-bans", json::array());
  LogCapture log;
  agent_->fetchAndApplyFleetBans(core::Context::Background(), std::nullopt);
  EXPECT_EQ(Count(log, "fleet bans"), 0) << log.all();

  const core::Time created = core::Now() - 10min;
  Answer("/v1/agent/fleet-bans",
         json::array({{{"ip", "203.0.113.40"}, {"created_at", timeText(created)}}}));
  const auto seq = sim_->LastSeq();
  auto loop = RunLoop(&Agent::fleetBanSyncLoop);
  // The loop only fetches when its sleep ends, so nothing is asked until the manual clock is
  // advanced.
  ASSERT_TRUE(clock.AdvanceToNextWake());
  auto first = sim_->WaitForRequest("GET", "/v1/agent/fleet-bans", kEventTimeout, seq);
  ASSERT_TRUE(first.has_value());
  // With no mark yet, the first periodic fetch sends the zero time.
  EXPECT_EQ(unescape(first->Query), "since=0001-01-01T00:00:00Z");
  EXPECT_TRUE(log.WaitFor("Applied 1 fleet bans (incremental=true)", kEventTimeout)) << log.all();
  ASSERT_TRUE(clock.AdvanceToNextWake());
  auto second = sim_->WaitForRequest("GET", "/v1/agent/fleet-bans", kEventTimeout, first->Seq);
  ASSERT_TRUE(second.has_value());
  // Once the entry created 10 minutes ago is applied, its creation time becomes the next since
  // value.
  EXPECT_EQ(unescape(second->Query), "since=" + cloud::FormatQueryTime(created));
}

TEST_F(FleetTest, FleetSyncBansAndAddsWhitelistEntries) {
  BuildRecording();
  ASSERT_TRUE(agent_->Bans().BanWithDuration("198.51.100.30", 1h, "earlier"));
  (void)agent_->Whitelist().Update({{"10.0.0.0/8", "corp"}});
  record_->FailFor = {"198.51.100.33"};
  cloud::FleetSyncMessage m;
  m.FleetID = "f-1";
  m.FleetName = "prod-eu";
  m.Bans = {{"198.51.100.30", "already", false},
            {"198.51.100.31", "", false},
            {"198.51.100.32", "botnet", true},
            {"198.51.100.33", "refused", false},
            {"198.51.100.31", "again", true}};
  m.Whitelist = {{"10.0.0.0/8", "corp again"}, {"192.0.2.0/24", "partner"}};
  LogCapture log;

  agent_->onFleetSync(m);

  EXPECT_EQ(Entry("198.51.100.30")->Reason, "earlier");
  EXPECT_EQ(Entry("198.51.100.31")->Reason, "Fleet sync");
  EXPECT_EQ(Length("198.51.100.31"), kDefaultBan);  // the first entry of the address holds
  EXPECT_EQ(Entry("198.51.100.32")->Reason, "botnet");
  EXPECT_EQ(Length("198.51.100.32"), ban::DurationPermanent);
  EXPECT_FALSE(agent_->Bans().IsBanned("198.51.100.33"));
  EXPECT_EQ(agent_->TotalBans(), 2);
  EXPECT_TRUE(agent_->Whitelist().IsWhitelisted("192.0.2.9"));
  EXPECT_EQ(agent_->Whitelist().Entries().size(), 2u);
  // The three lines, in this order.
  const auto lines = log.lines();
  // The lambda returns the index of the first line containing the needle, or -1. Comparing the
  // indexes checks the order of the lines, and start >= 0 fails if the first line is missing.
  auto at = [&](const std::string& needle) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int start = at("Syncing fleet settings for fleet: prod-eu");
  const int failed = at("Failed to apply fleet sync ban for 198.51.100.33: firewall refused");
  const int done = at("Fleet sync complete: 2 bans applied, 1 whitelist entries added");
  EXPECT_TRUE(start >= 0 && start < failed && failed < done) << log.all();
}

TEST_F(FleetTest, PlatformWhitelistReplacesTheLocalOne) {
  BuildRecording();
  // Before any platform whitelist is loaded, the local whitelist covers loopback.
  ASSERT_TRUE(agent_->Whitelist().IsWhitelisted("127.0.0.1"));
  LogCapture log;

  Answer("/v1/agent/whitelist", json::array());
  // An empty platform list replaces the whole local whitelist, so even the loopback addresses are
  // no longer covered.
  agent_->fetchWhitelist(core::Context::Background());
  EXPECT_TRUE(agent_->Whitelist().Entries().empty());
  EXPECT_FALSE(agent_->Whitelist().IsWhitelisted("127.0.0.1"));
  EXPECT_FALSE(agent_->Whitelist().IsWhitelisted("::1"));
  EXPECT_EQ(Count(log, "Loaded 0 whitelist entries"), 1) << log.all();

  Answer(
      "/v1/agent/whitelist",
      json::array({{{"ip_network", "198.51.100.0/24"}, {"description", "office"}},
                   {{"ip_network", "not a network"}, {"description", "kept, matches nothing"}}}));
  agent_->fetchWhitelist(core::Context::Background());
  EXPECT_EQ(agent_->Whitelist().Entries().size(), 2u);
  EXPECT_TRUE(agent_->Whitelist().IsWhitelisted("198.51.100.9"));
  EXPECT_EQ(Count(log, "Loaded 2 whitelist entries"), 1) << log.all();

  // An update pushed from the platform replaces the list with exactly the entries given.
  agent_->onWhitelistUpdate({{"2001:db8::/32", "v6 office"}});
  EXPECT_EQ(agent_->Whitelist().Entries(),
            (std::vector<whitelist::Entry>{{"2001:db8::/32", "v6 office"}}));
  EXPECT_EQ(Count(log, "Updated whitelist with 1 entries"), 1) << log.all();
}

// The product's periods on a manual clock: the heartbeat's first run at once, every other
// loop's one full period after it starts, then one run per period and none in between.
TEST_F(FleetTest, PeriodicLoopsKeepTheirSchedule) {
  struct Row {
    const char* Name;
    void (Agent::*Loop)(const core::Context&);
    std::string Endpoint;
    core::Duration Period;
    bool AtOnce;
  } rows[] = {
      {"fleet bans", &Agent::fleetBanSyncLoop, "/v1/agent/fleet-bans", 5min, false},
      {"threat feed", &Agent::threatFeedSyncLoop, "/v1/agent/threat-feed", 6h, false},
      {"heartbeat", &Agent::heartbeatLoop, "/v1/agent/heartbeat", 30s, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    mirelock::testing::ManualClock clock;
    Options o;
    o.Clock = &clock;
    BuildRecording({}, o);
    const auto seq = sim_->LastSeq();
    auto loop = RunLoop(r.Loop);
    // Once the loop is asleep, any request made before its first sleep has already been recorded.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(Requests(r.Endpoint, seq).size(), r.AtOnce ? 1u : 0u);
    // Stopping 1s short of the period must not wake the loop.
    clock.Advance(r.Period - 1s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(Requests(r.Endpoint, seq).size(), r.AtOnce ? 1u : 0u) << "ran before its period";
    for (std::size_t tick = 1; tick <= 2; ++tick) {
      ASSERT_TRUE(clock.AdvanceToNextWake());
      // Each wake adds exactly one run. For example, the heartbeat has 3 requests after tick 2,
      // and the other loops have 2.
      const std::size_t want = tick + (r.AtOnce ? 1 : 0);
      ASSERT_TRUE(mirelock::testing::WaitFor([&] {
        return Requests(r.Endpoint, seq).size() >= want;
      })) << "tick "
          << tick;
      // Counting again after the loop sleeps once more confirms that a tick caused no extra run.
      ASSERT_TRUE(clock.WaitForSleepers(1));
      EXPECT_EQ(Requests(r.Endpoint, seq).size(), want) << "tick " << tick;
    }
    loop.request_stop();
    loop.join();
    // The loop is stopped and joined before the agent goes, because it runs against agent_. The
    // next row then builds a new agent and clock.
    StopAgent();
  }
}

TEST_F(FleetTest, ThreatFeedLoopRunsEachPeriodAndEndsWithItsContext) {
  mirelock::testing::ManualClock clock;
  Options o;
  o.Clock = &clock;
  BuildRecording({}, o);
  const auto seq = sim_->LastSeq();
  auto loop = RunLoop(&Agent::threatFeedSyncLoop);
  // The first manual-clock wake makes the loop's first request, and each later wake makes one
  // more.
  ASSERT_TRUE(clock.AdvanceToNextWake());
  auto first = sim_->WaitForRequest("GET", "/v1/agent/threat-feed", kEventTimeout, seq);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(clock.AdvanceToNextWake());
  EXPECT_TRUE(sim_->WaitForRequest("GET", "/v1/agent/threat-feed", kEventTimeout, first->Seq));
  // Cancelling ends the loop: the join returns.
  loop.request_stop();
  // The join returns because the stop request cancels the Context handed to the loop.
  loop.join();
}

TEST_F(FleetTest, ReceiverRefreshBringsThePlatformsOwnAddressesBack) {
  Options o;
  // The short interval makes the receiver refresh run soon after StartAgent.
  o.ReceiverRefreshInterval = 30ms;
  BuildRecording({}, o);
  StartAgent();
  ASSERT_TRUE(WaitListening());
  // A platform whitelist replaces everything, the receivers' addresses included...
  agent_->onWhitelistUpdate({{"192.0.2.0/24", "partner"}});
  // ...until the next refresh adds them again (the simulator listens on 127.0.0.1).
  EXPECT_TRUE(
      mirelock::testing::WaitFor([&] { return agent_->Whitelist().IsWhitelisted("127.0.0.1"); }));
  // The refresh adds the receivers' addresses back alongside the platform's entries instead of
  // replacing them.
  EXPECT_TRUE(agent_->Whitelist().IsWhitelisted("192.0.2.1"));
}

}  // namespace
}  // namespace mirelock::agent::testing
