// attacks list, cve, threats, fleet and ai as real processes against the platform simulator,
// with the "none" ban backend (the same commands against nftables run in netns/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "attack/attack.h"
#include "core/time.h"
#include "fixture.h"
#include "run_binary.h"
#include "storage/store.h"

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the platform simulator and writes an enrolled configuration with the "none" ban backend
// before each test. Every command then runs as a separate process against the simulator and
// touches no firewall.
class PlatformCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    home_.Write(sim_.BaseURL(), "none");
  }

  // Each run gets this test's config and home directory, no colour and UTC as its zone, so output
  // and times are fixed. MIRELOCK_DEBUG is given no value, so debug text appears only where a test
  // asks for it.
  BinaryResult run(const std::vector<std::string>& args, std::string platformURL = {},
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
    // An empty URL means the simulator; TransportFailure passes a closed port instead.
    if (platformURL.empty()) platformURL = sim_.BaseURL();
    BinaryOptions options{.Env = {{"XDG_CONFIG_HOME", home_.home().string()},
                                  {"HOME", home_.home().string()},
                                  {"NO_COLOR", "1"},
                                  {"TZ", "UTC"},
                                  {"MIRELOCK_PLATFORM_URL", platformURL},
                                  {"MIRELOCK_DEBUG", std::nullopt}}};
    // A per-call entry replaces the default of the same name, as the time-zone tests do with TZ.
    for (const auto& [k, v] : env) options.Env[k] = v;
    return RunBinary(args, options);
  }

  // Requests of the command's run to this endpoint.
  int requestsTo(const std::string& endpoint) {
    int n = 0;
    // The comparison adds 1 for each HTTP arrival at this endpoint and 0 for any other arrival.
    for (const auto& a : sim_.Arrivals()) n += a.Channel == "http" && a.Endpoint == endpoint;
    return n;
  }

  platformsim::Simulator sim_{simOptions()};
  EnrolledHome home_;
};

// One platform command and the two parts of its error text: the command's outer wrap and the
// client's name for what it fetched. Together the error reads "Error: <Wrap>: failed to fetch
// <What> ...".
struct Endpoint {
  std::vector<std::string> Args;
  std::string Path;
  std::string Wrap;  // "failed to fetch agents"
  std::string What;  // what the client names: "agents"
};

// Several commands share an endpoint: list and sync read the same feed, and the three ai commands
// read the same insights.
const Endpoint kEndpoints[] = {
    {{"fleet", "list"}, "/v1/agent/fleet", "failed to fetch agents", "agents"},
    {{"fleet", "bans"}, "/v1/agent/fleet-bans", "failed to fetch fleet bans", "fleet bans"},
    {{"fleet", "sync"}, "/v1/agent/fleet-bans", "failed to fetch fleet bans", "fleet bans"},
    {{"threats", "list"}, "/v1/agent/threat-feed", "failed to fetch threat feed", "threat feed"},
    {{"threats", "sync"}, "/v1/agent/threat-feed", "failed to fetch threat feed", "threat feed"},
    {{"ai", "status"}, "/v1/agent/ai/insights", "failed to fetch AI insights", "AI insights"},
    {{"ai", "recommend"}, "/v1/agent/ai/insights", "failed to fetch AI insights", "AI insights"},
    {{"ai", "ban", "--apply", "--all"},
     "/v1/agent/ai/insights",
     "failed to fetch AI insights",
     "AI insights"},
};

// Joins the arguments with single blanks for the trace labels; no arguments give an empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// For fleet list answered 404, the expected stderr is "Error: failed to fetch agents: failed to
// fetch agents with status: 404" with exit status 1. A sync command that fails must print no
// summary.
TEST_F(PlatformCommandsTest, PlatformStatusesAreReturnedWrapped) {
  for (int status : {401, 403, 404, 500}) {
    for (const Endpoint& e : kEndpoints) {
      SCOPED_TRACE(joined(e.Args) + " " + std::to_string(status));
      // Clearing first leaves only this endpoint scripted, so an earlier case's answer cannot
      // reach this one.
      sim_.ClearResponses();
      answer(sim_, e.Path, status, {{"error", "scripted"}});
      const auto r = run(e.Args);
      EXPECT_EQ(r.ExitStatus, 1);
      EXPECT_EQ(r.Err, "Error: " + e.Wrap + ": failed to fetch " + e.What +
                           " with status: " + std::to_string(status) + "\n");
      EXPECT_EQ(r.Out.find("Synced"), std::string::npos) << r.Out;
    }
  }
  // The signature update names the status its own way.
  answer(sim_, "/v1/agent/cve/signatures", 500, {});
  const auto r = run({"cve", "update"});
  EXPECT_EQ(r.ExitStatus, 1);
  // The progress line is printed before the fetch, so it appears even when the update fails.
  EXPECT_EQ(r.Out, "Updating CVE signatures from platform...\n");
  EXPECT_EQ(r.Err, "Error: failed to update signatures: server returned status 500\n");
}

TEST_F(PlatformCommandsTest, TransportFailure) {
  // A loopback port nothing listens on (below 1024, and no test binds it).
  const std::string closed = "http://127.0.0.1:1";
  // The configuration and the environment both point at the closed port.
  home_.Write(closed, "none");
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(joined(e.Args));
    const auto r = run(e.Args, closed);
    EXPECT_EQ(r.ExitStatus, 1);
    // The transport's own error text follows the prefix and is not fixed, so only the prefix is
    // compared.
    EXPECT_TRUE(r.Err.starts_with("Error: " + e.Wrap + ": failed to fetch " + e.What + ": "))
        << r.Err;
  }
  // The attack listing does not fail: it names the cloud error on stdout and shows the local
  // store, which is empty in a new home.
  const auto local = run({"attacks", "list"}, closed);
  EXPECT_EQ(local.ExitStatus, 0) << local.Err;
  EXPECT_TRUE(local.Out.starts_with("Cloud unavailable (failed to fetch attacks: ")) << local.Out;
  EXPECT_TRUE(local.Out.ends_with("), showing local attacks...\n\nNo attacks recorded locally\n"))
      << local.Out;
  // The update check also prints its progress line first and then fails with exit status 1, under
  // its own wording.
  const auto up = run({"upgrade"}, closed);
  EXPECT_EQ(up.ExitStatus, 1);
  EXPECT_EQ(up.Out, "Checking for updates...\n");
  EXPECT_TRUE(up.Err.starts_with("Error: failed to check for updates: failed to connect to API: "))
      << up.Err;
}

// Nothing is scripted here, so each command gets the simulator's unscripted answer and prints its
// empty message with exit status 0. threats status reads only the local status file.
TEST_F(PlatformCommandsTest, EmptyAnswers) {
  struct Case {
    std::vector<std::string> Args;
    std::string Out;
  };
  const Case cases[] = {
      {{"attacks", "list"}, "No attacks recorded\n"},
      {{"fleet", "list"}, "No agents registered in fleet\n"},
      {{"fleet", "bans"}, "No fleet-wide bans\n"},
      {{"fleet", "sync"}, "Syncing fleet bans from platform...\nNo fleet bans to sync\n"},
      {{"threats", "list"}, "No threat feed entries matching criteria\n"},
      {{"threats", "sync"},
       "Syncing threat feed from platform...\nNo threat feed entries to sync\n"},
      {{"ai", "recommend"}, "No IPs currently recommended for permanent ban\n"},
      {{"ai", "ban", "--apply", "--all"}, "No IPs recommended for permanent ban\n"},
      {{"ai", "status"},
       "AI Threat Intelligence Status\n==============================\n\n"
       "Model: Company-specific (trained on your fleet data)\nTop Threats: 0 IPs identified\n"
       "Permanent Ban Candidates: 0 IPs recommended\nSubnets Analyzed: 0\n\n"},
      {{"threats", "status"},
       "Threat feed not yet synced\nRun 'mirelock threats sync' to fetch the latest feed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.Args));
    const auto r = run(c.Args);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Out);
  }
  // A sync with no entries writes no status file.
  EXPECT_FALSE(std::filesystem::exists(home_.dir() / "threat_feed_status.json"));
}

TEST_F(PlatformCommandsTest, NotEnrolled) {
  // Without the secret file the agent counts as not enrolled.
  std::filesystem::remove(home_.dir() / "secret");
  const std::vector<std::vector<std::string>> commands = {
      {"cve", "update"},   {"threats", "list"}, {"threats", "sync"},     {"threats", "status"},
      {"fleet", "list"},   {"fleet", "bans"},   {"fleet", "sync"},       {"ai", "status"},
      {"ai", "recommend"}, {"ai", "ban"},       {"ai", "ban", "--apply"}};
  // Each platform command fails before printing anything, ai ban without --apply included, so the
  // enrolment check comes before the --apply safety check.
  for (const auto& args : commands) {
    SCOPED_TRACE(joined(args));
    const auto r = run(args);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "Error: not initialized: run 'mirelock init --token <TOKEN>'\n");
  }
  // Local commands work without enrolment; the attack listing falls back silently and ignores
  // the address filter.
  EXPECT_EQ(run({"cve", "list"}).Out, "No CVE signatures match the criteria\n");
  EXPECT_EQ(run({"cve", "status"}).ExitStatus, 0);
  const auto r = run({"attacks", "list", "--ip", "198.51.100.7"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "No attacks recorded locally\n");
  // None of these runs sent anything to the simulator.
  EXPECT_EQ(sim_.Arrivals().size(), 0u);

  // A configuration that cannot be read.
  writeFile(home_.dir() / "secret", "sim-secret");
  // An unclosed flow sequence makes the YAML unparseable; the load error wraps the parser's
  // message.
  writeFile(home_.dir() / "config.yaml", "ban: [unclosed\n");
  const auto bad = run({"fleet", "list"});
  EXPECT_EQ(bad.ExitStatus, 1);
  EXPECT_TRUE(bad.Err.starts_with("Error: failed to load config: failed to parse config: "))
      << bad.Err;
}

// The table cuts long cells to their column width minus two and marks the cut with "...". A
// 21-character address shows as 13 characters plus "...", a 20-character service as 7 plus "..."
// and a 15-character attack type as 9 plus "...". UTC timestamps are shown with a blank for the T
// and no zone letter.
TEST_F(PlatformCommandsTest, AttackTables) {
  json attacks = json::array();
  const auto entry = [](std::string ip, int port, std::string service, std::string type,
                        bool banned, std::string cve) {
    return json{{"id", ip + std::to_string(port)},
                {"source_ip", ip},
                {"target_port", port},
                {"service", service},
                {"attack_type", type},
                {"was_banned", banned},
                {"cve", cve},
                {"timestamp", "2026-03-30T16:11:23Z"}};
  };
  attacks.push_back(entry("2001:db8:ffff:1::1234", 22, "ssh", "brute_force", true, ""));
  attacks.push_back(
      entry("198.51.100.7", 8080, "a-twenty-char-servic", "exploit_attempt", false, ""));
  answer(sim_, "/v1/agent/attacks/list", 200, attacks);
  auto r = run({"attacks", "list"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Recent Attacks (2):\n\n"
            "SOURCE IP         PORT   SERVICE     TYPE          BANNED  TIMESTAMP\n" +
                std::string(84, '-') +
                "\n"
                "2001:db8:ffff...  22     ssh         brute_force   yes     2026-03-30 16:11:23\n"
                "198.51.100.7      8080   a-twent...  exploit_a...  no      2026-03-30 16:11:23\n");

  // One CVE switches the whole table to seven columns.
  attacks.push_back(entry("203.0.113.9", 80, "http", "exploit", true, "CVE-2021-44228-LONGER"));
  answer(sim_, "/v1/agent/attacks/list", 200, attacks);
  r = run({"attacks", "list", "--ip", "203.0.113.9"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_NE(r.Out.find("SOURCE IP         PORT   SERVICE     TYPE          BANNED  CVE        "
                       "         TIMESTAMP\n" +
                       std::string(110, '-') + "\n"),
            std::string::npos)
      << r.Out;
  // A 21-character CVE id is cut to 15 characters plus "...".
  EXPECT_NE(r.Out.find("203.0.113.9       80     http        exploit       yes     "
                       "CVE-2021-44228-...  2026-03-30 16:11:23\n"),
            std::string::npos)
      << r.Out;
  // Rows without a CVE get a blank cell of the same width, so their timestamps stay aligned.
  EXPECT_NE(r.Out.find("22     ssh         brute_force   yes                         2026"),
            std::string::npos)
      << r.Out;
  // Sequence 0 waits for any request to this endpoint, and each listing must have sent one.
  auto req = sim_.WaitForRequest("GET", "/v1/agent/attacks/list", 5s, 0);
  ASSERT_TRUE(req);

  // The count sent: out-of-range values fall back to 20.
  struct Limit {
    std::string Flag;
    std::string Query;
  };
  // Only values from 1 to 100 are sent as given; 0, 101 and -5 all fall back to the default 20.
  for (const Limit& l : {Limit{"0", "limit=20"}, Limit{"101", "limit=20"}, Limit{"-5", "limit=20"},
                         Limit{"100", "limit=100"}, Limit{"1", "limit=1"}}) {
    SCOPED_TRACE(l.Flag);
    // Taking the last sequence before the run makes the wait return this run's request, not one
    // from an earlier run.
    const auto seq = sim_.LastSeq();
    EXPECT_EQ(run({"attacks", "list", "-n", l.Flag}).ExitStatus, 0);
    auto got = sim_.WaitForRequest("GET", "/v1/agent/attacks/list", 5s, seq);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Query, l.Query);
  }
  const auto seq = sim_.LastSeq();
  run({"attacks", "list", "--ip", "198.51.100.7"});
  auto got = sim_.WaitForRequest("GET", "/v1/agent/attacks/list", 5s, seq);
  ASSERT_TRUE(got);
  // The address filter is appended after the limit.
  EXPECT_EQ(got->Query, "limit=20&ip=198.51.100.7");
}

// The 36-character id fits its 38-wide column uncut, and the 25-character hostname is cut to 17
// plus "...". An agent without last_seen shows "never", and times are shown to the minute.
TEST_F(PlatformCommandsTest, FleetTables) {
  answer(sim_, "/v1/agent/fleet", 200,
         json::array({{{"id", "6f1c2a9e-0000-4000-8000-000000000001"},
                       {"hostname", "web-frontend-eu-west-0001"},
                       {"os", "linux"},
                       {"online", true},
                       {"last_seen", "2026-03-30T14:11:23Z"}},
                      {{"id", "a2"}, {"hostname", "db"}, {"os", "windows"}, {"online", false}}}));
  auto r = run({"fleet", "list"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(
      r.Out,
      "Fleet Agents (2):\n\n"
      "ID                                    HOSTNAME              OS          STATUS    LAST "
      "SEEN\n" +
          std::string(92, '-') +
          "\n"
          "6f1c2a9e-0000-4000-8000-000000000001  web-frontend-eu-w...  linux       online    "
          "2026-03-30 14:11\n"
          "a2                                    db                    windows     offline   "
          "never\n");

  // Reasons are cut to 27 characters plus "...", and permanent false is shown as temporary.
  answer(sim_, "/v1/agent/fleet-bans", 200,
         json::array({{{"ip", "203.0.113.7"},
                       {"reason", "credential stuffing from a known botnet range"},
                       {"created_at", "2026-03-30T14:11:23Z"},
                       {"permanent", true}},
                      {{"ip", "198.51.100.3"},
                       {"reason", "ssh"},
                       {"created_at", "2026-03-30T15:00:00Z"},
                       {"permanent", false}}}));
  r = run({"fleet", "bans"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Fleet Bans (2):\n\n"
            "IP                TYPE        REASON                          CREATED\n" +
                std::string(80, '-') +
                "\n"
                "203.0.113.7       permanent   credential stuffing from a ...  2026-03-30 14:11\n"
                "198.51.100.3      temporary   ssh                             2026-03-30 15:00\n");
}

// The platform's times are shown in the zone they carry, whatever the host's zone is; local
// records in the host's zone.
TEST_F(PlatformCommandsTest, PlatformTimesAreShownInTheZoneTheyCarry) {
  answer(sim_, "/v1/agent/attacks/list", 200,
         json::array({{{"source_ip", "198.51.100.7"},
                       {"target_port", 22},
                       {"service", "ssh"},
                       {"attack_type", "scan"},
                       {"timestamp", "2026-03-30T16:11:23.98+02:00"}},
                      {{"source_ip", "198.51.100.8"},
                       {"target_port", 23},
                       {"service", "telnet"},
                       {"attack_type", "scan"},
                       {"timestamp", "2026-03-30T23:59:59-05:30"}}}));
  answer(sim_, "/v1/agent/fleet", 200,
         json::array({{{"id", "a1"},
                       {"hostname", "web"},
                       {"os", "linux"},
                       {"online", true},
                       {"last_seen", "2026-03-30T16:11:23+02:00"}}}));
  answer(sim_, "/v1/agent/fleet-bans", 200,
         json::array({{{"ip", "203.0.113.7"},
                       {"reason", "ssh"},
                       {"created_at", "2026-03-31T01:05:00+09:00"},
                       {"permanent", true}}}));
  // In every zone, including a POSIX rule string with a 5:45 offset, the shown time is the wall
  // time in the timestamp's own offset. Fractional seconds are dropped, not rounded, so .98 still
  // shows :23.
  for (const char* tz : {"UTC", "Asia/Tokyo", "America/New_York", "NPT-5:45"}) {
    SCOPED_TRACE(tz);
    auto r = run({"attacks", "list"}, {}, {{"TZ", tz}});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(r.Out.find("scan          no      2026-03-30 16:11:23\n"), std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("scan          no      2026-03-30 23:59:59\n"), std::string::npos)
        << r.Out;
    r = run({"fleet", "list"}, {}, {{"TZ", tz}});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_TRUE(r.Out.ends_with("online    2026-03-30 16:11\n")) << r.Out;
    r = run({"fleet", "bans"}, {}, {{"TZ", tz}});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_TRUE(r.Out.ends_with("ssh                             2026-03-31 01:05\n")) << r.Out;
  }
}

// A record saved in UTC is shown in the host's zone: 07:11:23 UTC is 16:11:23 in Tokyo, nine hours
// ahead, and 03:11:23 in New York, four hours behind on that day. The half second is dropped.
TEST_F(PlatformCommandsTest, LocalAttacksAreShownInTheHostsZone) {
  {
    // The store is closed at the end of this block, before the binary opens the same data
    // directory.
    auto store = storage::SQLiteStore::NewSQLiteStore((home_.dir() / "data").string());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    attack::Attack a;
    a.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    a.Timestamp = *core::ParseRFC3339("2026-03-30T07:11:23.5Z");
    a.SourceIP = "198.51.100.9";
    a.TargetPort = 6379;
    a.Service = "redis";
    a.AttackType = "bruteforce";
    a.WasBanned = true;
    ASSERT_TRUE((*store)->SaveAttack(a).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  // Not enrolled: the store is listed.
  std::filesystem::remove(home_.dir() / "secret");
  struct Case {
    std::string TZ;
    std::string Shown;
  };
  for (const Case& c :
       {Case{"UTC", "2026-03-30 07:11:23"}, Case{"Asia/Tokyo", "2026-03-30 16:11:23"},
        Case{"America/New_York", "2026-03-30 03:11:23"}}) {
    SCOPED_TRACE(c.TZ);
    const auto r = run({"attacks", "list"}, {}, {{"TZ", c.TZ}});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(r.Out.find("Recent Attacks — local storage (1):"), std::string::npos) << r.Out;
    EXPECT_TRUE(r.Out.ends_with("bruteforce    yes     " + c.Shown + "\n")) << r.Out;
  }
}

// With the none backend the expired entry is not applied and the other two are counted; stderr
// carries a "not enforced" notice.
TEST_F(PlatformCommandsTest, FleetSyncCountsPerBan) {
  const auto in = [](std::chrono::seconds d) { return core::FormatRFC3339(core::Now() + d, true); };
  answer(sim_, "/v1/agent/fleet-bans", 200,
         json::array({{{"ip", "203.0.113.1"}, {"reason", ""}, {"permanent", true}},
                      {{"ip", "203.0.113.2"}, {"reason", "ssh"}, {"expires_at", in(1h)}},
                      {{"ip", "203.0.113.3"}, {"reason", "old"}, {"expires_at", in(-1h)}}}));
  const auto r = run({"fleet", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Syncing fleet bans from platform...\nSynced 3 bans (2 already applied, 0 failed)\n");
  EXPECT_NE(r.Err.find("not enforced"), std::string::npos) << r.Err;
}

// The none backend bans anything it is given: what is skipped is the manager's doing, with the
// protected set the agent uses (the build's fallback list, the platform's list).
TEST_F(PlatformCommandsTest, FleetSyncSkipsAddressesThatAreNeverBanned) {
  // Two entries are in the protected list and one is multicast. The IPv4-mapped form of the
  // unspecified address is caught as unspecified, so only the last entry is applied.
  answer(sim_, "/v1/agent/fleet-bans", 200,
         json::array({{{"ip", "192.0.2.250"}},
                      {{"ip", "198.51.100.250"}},
                      {{"ip", "224.0.0.1"}},
                      {{"ip", "::ffff:0.0.0.0"}},
                      {{"ip", "203.0.113.9"}}}));
  const auto r = run({"fleet", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Syncing fleet bans from platform...\nSynced 5 bans (1 already applied, 0 failed)\n"
            "  Skipped: 192.0.2.250: protected infrastructure address\n"
            "  Skipped: 198.51.100.250: protected infrastructure address\n"
            "  Skipped: 224.0.0.1: multicast address\n"
            "  Skipped: ::ffff:0.0.0.0: unspecified address\n");
  // The platform's list is fetched, not cached: the agent's data directory is the agent's.
  EXPECT_FALSE(std::filesystem::exists(home_.dir() / "data"));
}

// The header counts the entries that pass the filter and how many are shown, and rows keep the
// feed's order. A score prints with one decimal (95.25 as 95.2) and confidence as a percentage.
// The first attack type is cut to 7 plus "..." when longer than 10, and an empty list shows as
// "unknown". Each flag is followed by a blank.
TEST_F(PlatformCommandsTest, ThreatsListFormats) {
  json feed = json::array();
  const auto entry = [](std::string ip, double score, double conf, json types, bool botnet,
                        bool scanner) {
    json e = {{"ip", ip},
              {"threat_score", score},
              {"confidence", conf},
              {"is_botnet", botnet},
              {"is_scanner", scanner}};
    // A null argument leaves attack_types out of the entry.
    if (!types.is_null()) e["attack_types"] = types;
    return e;
  };
  feed.push_back(
      entry("198.51.100.1", 95.25, 0.9, json::array({"ssh_bruteforce_long"}), true, true));
  feed.push_back(entry("198.51.100.2", 79.9, 0.5, nullptr, false, false));
  feed.push_back(entry("198.51.100.3", 80, 0.75, json::array({"exactly10c", "x"}), false, true));
  feed.push_back(entry("198.51.100.4", 85, 1, json::array(), true, false));
  answer(sim_, "/v1/agent/threat-feed", 200, feed);

  // The minimum is inclusive: 80 is kept and 79.9 is dropped.
  auto r = run({"threats", "list", "--min-score", "80"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Global Threat Feed (3 entries, showing 3):\n\n"
            "IP                SCORE   CONF    TYPE        FLAGS\n" +
                std::string(64, '-') +
                "\n"
                "198.51.100.1       95.2   90.0%  ssh_bru...  botnet scanner \n"
                "198.51.100.3       80.0   75.0%  exactly10c  scanner \n"
                "198.51.100.4       85.0  100.0%  unknown     botnet \n");

  // With a limit of 1, the header still counts all four entries, and a closing line names the
  // three not shown.
  r = run({"threats", "list", "-n", "1"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_TRUE(r.Out.starts_with("Global Threat Feed (4 entries, showing 1):\n\n")) << r.Out;
  EXPECT_TRUE(
      r.Out.ends_with("botnet scanner \n\n... and 3 more entries (use --limit to show "
                      "more)\n"))
      << r.Out;
  EXPECT_EQ(run({"threats", "list", "-s", "99"}).Out, "No threat feed entries matching criteria\n");
  // A non-numeric score is refused by the flag parser with exit status 1.
  const auto bad = run({"threats", "list", "-s", "high"});
  EXPECT_EQ(bad.ExitStatus, 1);
  EXPECT_EQ(bad.Err,
            "Error: invalid argument \"high\" for \"-s, --min-score\" flag: not a number\n");
}

// The sync writes threat_feed_status.json with mode 0600. It holds the applied count and an RFC
// 3339 sync time, which threats status shows together with its age.
TEST_F(PlatformCommandsTest, ThreatsSyncAndStatusFile) {
  json feed = json::array();
  // Four pass both limits (inclusive); six miss one of them.
  const double scores[] = {50, 99, 70, 60, 49.9, 90, 90, 10, 100, 55};
  const double confs[] = {0.7, 0.95, 1, 0.8, 0.9, 0.69, 0.1, 0.9, 0.5, 0.3};
  for (int i = 0; i < 10; ++i) {
    feed.push_back({{"ip", "198.51.100." + std::to_string(i + 1)},
                    {"threat_score", scores[i]},
                    {"confidence", confs[i]}});
  }
  answer(sim_, "/v1/agent/threat-feed", 200, feed);
  auto r = run({"threats", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Syncing threat feed from platform...\n"
            "Synced 10 threat feed entries (4 applied, 0 failed)\n");

  const auto path = home_.dir() / "threat_feed_status.json";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json saved = json::parse(readFile(path));
  EXPECT_EQ(saved["count"], 4);
  ASSERT_TRUE(saved["last_sync"].is_string());
  EXPECT_TRUE(core::ParseRFC3339(saved["last_sync"].get<std::string>()).has_value());

  r = run({"threats", "status"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_TRUE(r.Out.starts_with("Threat Feed Status:\n  Last sync: ")) << r.Out;
  EXPECT_TRUE(r.Out.ends_with(" ago)\n  Entries applied: 4\n")) << r.Out;

  // A status saved in another zone is shown in that zone.
  writeFile(path, R"({"last_sync":"2026-03-30T14:11:23.5+02:00","count":7})");
  // The saved time is shown in its own offset and without the fraction.
  r = run({"threats", "status"});
  EXPECT_TRUE(r.Out.starts_with("Threat Feed Status:\n  Last sync: 2026-03-30 14:11:23 ("))
      << r.Out;
  EXPECT_TRUE(r.Out.ends_with(" ago)\n  Entries applied: 7\n")) << r.Out;

  // An empty feed leaves the file as it was.
  const std::string before = readFile(path);
  answer(sim_, "/v1/agent/threat-feed", 200, json::array());
  EXPECT_EQ(run({"threats", "sync"}).ExitStatus, 0);
  EXPECT_EQ(readFile(path), before);

  // A file that is not ours reads as "not yet synced".
  writeFile(path, "{not json");
  r = run({"threats", "status"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out,
            "Threat feed not yet synced\nRun 'mirelock threats sync' to fetch the latest feed\n");

  // A status file that cannot be written is a warning; the bans stand.
  std::filesystem::remove(path);
  // A directory in the status file's place makes the write fail. The warning goes to stdout ahead
  // of the summary, and the applied count and exit status are unaffected.
  std::filesystem::create_directory(path);
  answer(sim_, "/v1/agent/threat-feed", 200, feed);
  r = run({"threats", "sync"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_NE(r.Out.find("Warning: failed to save sync time: "), std::string::npos) << r.Out;
  EXPECT_TRUE(r.Out.ends_with("Synced 10 threat feed entries (4 applied, 0 failed)\n")) << r.Out;
}

// Builds an insights answer with topThreats entries, the given candidates and one analysed subnet.
// Threat scores fall by one from 99, and attack counts rise by one from 100.
json insights(int topThreats, json candidates) {
  json top = json::array();
  for (int i = 0; i < topThreats; ++i) {
    top.push_back({{"ip", "203.0.113." + std::to_string(i + 1)},
                   {"threat_score", 99.0 - i},
                   {"attack_count", 100 + i},
                   {"classification", "scanner"}});
  }
  return {{"top_threats", top},
          {"permanent_ban_candidates", candidates},
          {"subnet_analysis", json::array({{{"subnet", "203.0.113.0/24"}}})},
          {"attack_patterns", json::array()}};
}

// Two candidates: one whose reason is longer than the recommendation table's column, and one with
// a whole-valued score.
const json kCandidates = json::array(
    {{{"ip", "203.0.113.7"},
      {"reason", "repeat offender across twelve agents this week"},
      {"offense_count", 42},
      {"threat_score", 97.5}},
     {{"ip", "198.51.100.20"}, {"reason", "scanner"}, {"offense_count", 3}, {"threat_score", 61}}});

// Status counts every top threat and candidate but lists only the first five threats, each score
// with one decimal.
TEST_F(PlatformCommandsTest, AIStatusAndRecommendations) {
  answer(sim_, "/v1/agent/ai/insights", 200, insights(12, kCandidates));
  auto r = run({"ai", "status"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "AI Threat Intelligence Status\n==============================\n\n"
            "Model: Company-specific (trained on your fleet data)\nTop Threats: 12 IPs identified\n"
            "Permanent Ban Candidates: 2 IPs recommended\nSubnets Analyzed: 1\n\n"
            "Top 5 Threats:\n"
            "  1. 203.0.113.1 (score: 99.0, attacks: 100, type: scanner)\n"
            "  2. 203.0.113.2 (score: 98.0, attacks: 101, type: scanner)\n"
            "  3. 203.0.113.3 (score: 97.0, attacks: 102, type: scanner)\n"
            "  4. 203.0.113.4 (score: 96.0, attacks: 103, type: scanner)\n"
            "  5. 203.0.113.5 (score: 95.0, attacks: 104, type: scanner)\n");

  // The reason is cut to 27 characters plus "...", offenses are right-aligned, and a score of 61
  // prints as 61.0.
  r = run({"ai", "recommend"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Permanent Ban Recommendations (2 IPs):\n\n"
            "IP                SCORE   OFFENSES  REASON\n" +
                std::string(63, '-') +
                "\n"
                "203.0.113.7        97.5        42  repeat offender across twel...\n"
                "198.51.100.20      61.0         3  scanner\n"
                "\nTo apply these bans, run:\n"
                "  mirelock ai ban --apply --all    # Apply all recommendations\n"
                "  mirelock ai ban --apply --ip <IP>  # Apply for specific IP\n");
}

TEST_F(PlatformCommandsTest, AIBanSelectionAndReports) {
  answer(sim_, "/v1/agent/ai/insights", 200, insights(0, kCandidates));
  // Without --apply nothing is fetched.
  auto r = run({"ai", "ban", "--all"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Safety check: use --apply flag to actually apply bans\n"
            "Run 'mirelock ai recommend' to see recommendations first\n");
  EXPECT_EQ(sim_.Arrivals().size(), 0u);

  // --apply alone selects nothing and is refused before any request.
  r = run({"ai", "ban", "--apply"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Err, "Error: specify --all or --ip <IP> to select which bans to apply\n");
  EXPECT_EQ(sim_.Arrivals().size(), 0u);

  // An --ip that is not a candidate is refused before any ban is reported.
  r = run({"ai", "ban", "--apply", "--all", "--ip", "192.0.2.99"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Err, "Error: IP 192.0.2.99 is not in the recommendations list\n");
  EXPECT_EQ(requestsTo("/v1/agent/permanent-ban"), 0);

  // --ip wins over --all.
  r = run({"ai", "ban", "--apply", "--all", "--ip", "203.0.113.7"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "Applying 1 permanent bans...\nApplied 1 bans (0 failed)\n");
  auto report = sim_.WaitForRequest("POST", "/v1/agent/permanent-ban", 5s);
  ASSERT_TRUE(report);
  // The report body carries only the address.
  EXPECT_EQ(report->JSON, (json{{"ip", "203.0.113.7"}}));
  EXPECT_EQ(requestsTo("/v1/agent/permanent-ban"), 1);
  // The selection compares addresses, not texts.
  r = run({"ai", "ban", "--apply", "--ip", "::ffff:203.0.113.7"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "Applying 1 permanent bans...\nApplied 1 bans (0 failed)\n");

  // A report the platform refuses still leaves the ban counted as applied.
  answer(sim_, "/v1/agent/permanent-ban", 500, {{"error", "down"}});
  r = run({"ai", "ban", "--apply", "--all"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Applying 2 permanent bans...\n"
            "Warning: failed to report permanent ban for 203.0.113.7 to platform: failed to apply "
            "permanent ban with status: 500\n"
            "Warning: failed to report permanent ban for 198.51.100.20 to platform: failed to "
            "apply permanent ban with status: 500\n"
            "Applied 2 bans (0 failed)\n");
}

// Of the fourteen signatures, twelve are CRITICAL and one is LOW; the last has a severity outside
// the four counted and no score.
TEST_F(PlatformCommandsTest, CVEListFiltersAndLimits) {
  json sigs = json::array();
  for (int i = 0; i < 12; ++i) {
    sigs.push_back({{"cve_id", "CVE-2024-" + std::to_string(1000 + i)},
                    {"name", "critical " + std::to_string(i)},
                    {"pattern", "x" + std::to_string(i)},
                    {"severity", "CRITICAL"},
                    {"cvss_score", 9.5}});
  }
  sigs.push_back({{"cve_id", "CVE-2023-1"},
                  {"name", "low one"},
                  {"pattern", "y"},
                  {"severity", "LOW"},
                  {"cvss_score", 2.25}});
  sigs.push_back(
      {{"cve_id", "CVE-2023-2"}, {"name", "odd"}, {"pattern", "z"}, {"severity", "Unknown"}});
  answer(sim_, "/v1/agent/cve/signatures", 200,
         {{"signatures", sigs}, {"updated_at", "2026-03-30T14:11:23Z"}});
  auto r = run({"cve", "update"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Updating CVE signatures from platform...\nUpdated 14 custom signatures\n"
            "Total signatures available: 14\n");

  // The limit keeps the first five in the platform's order and names the seven not shown.
  r = run({"cve", "list", "--severity", "CRITICAL", "--limit", "5"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "CVE Signatures (12 total, showing 5):\n\n"
            "CVE ID           SEVERITY    CVSS    NAME\n" +
                std::string(58, '-') +
                "\n"
                "CVE-2024-1000    CRITICAL      9.5  critical 0\n"
                "CVE-2024-1001    CRITICAL      9.5  critical 1\n"
                "CVE-2024-1002    CRITICAL      9.5  critical 2\n"
                "CVE-2024-1003    CRITICAL      9.5  critical 3\n"
                "CVE-2024-1004    CRITICAL      9.5  critical 4\n"
                "\n... and 7 more (use --limit to show more)\n");
  // The severity filter is case-sensitive: lower-case "critical" matches nothing.
  EXPECT_EQ(run({"cve", "list", "--severity", "critical"}).Out,
            "No CVE signatures match the criteria\n");
  // A score of 2.25 prints with one decimal as 2.2.
  r = run({"cve", "list", "-s", "LOW"});
  EXPECT_EQ(r.Out,
            "CVE Signatures (1 total, showing 1):\n\n"
            "CVE ID           SEVERITY    CVSS    NAME\n" +
                std::string(58, '-') + "\nCVE-2023-1       LOW           2.2  low one\n");

  // A negative limit shows nothing and counts every kept signature as not shown.
  r = run({"cve", "list", "-s", "LOW", "-n", "-3"});
  EXPECT_EQ(r.Out,
            "CVE Signatures (1 total, showing 0):\n\n"
            "CVE ID           SEVERITY    CVSS    NAME\n" +
                std::string(58, '-') + "\n\n... and 1 more (use --limit to show more)\n");

  // The status counts only the four known severities, so the "Unknown" signature is in the total
  // of 14 but in none of the severity lines.
  r = run({"cve", "status"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_TRUE(
      r.Out.starts_with("CVE Signature Status\n====================\n\n"
                        "Built-in signatures: 0\nCustom signatures:   14\n"
                        "Total signatures:    14\n\nLast update: "))
      << r.Out;
  EXPECT_TRUE(
      r.Out.ends_with(" ago)\n\nBy Severity:\n  CRITICAL: 12\n  HIGH:     0\n"
                      "  MEDIUM:   0\n  LOW:      1\n"))
      << r.Out;
}

// A damaged signature file is ignored: the commands run as without one, and only a debugging
// run says why.
TEST_F(PlatformCommandsTest, DamagedSignatureFileIsIgnored) {
  const auto path = home_.dir() / "cve_signatures.json";
  // Truncated JSON, a field of the wrong type and an array at the top level all count as damaged;
  // the commands print no error and exit 0.
  for (const std::string content : {"{", "{\"signatures\": 5}", "[1, 2]"}) {
    SCOPED_TRACE(content);
    writeFile(path, content);
    auto r = run({"cve", "list"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, "No CVE signatures match the criteria\n");
    EXPECT_EQ(r.Err, "");
    r = run({"cve", "status"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_NE(r.Out.find("Total signatures:    0\n\nLast update: Never"), std::string::npos)
        << r.Out;
    EXPECT_EQ(r.Err, "");
    // Only with MIRELOCK_DEBUG set is the parse failure written to stderr.
    r = run({"cve", "list"}, {}, {{"MIRELOCK_DEBUG", "1"}});
    EXPECT_NE(r.Err.find("[DEBUG] failed to parse signatures: "), std::string::npos) << r.Err;
  }
  // An update replaces the damaged file with the platform's signatures.
  answer(sim_, "/v1/agent/cve/signatures", 200,
         {{"signatures", json::array({{{"cve_id", "CVE-2021-44228"},
                                       {"name", "Log4Shell"},
                                       {"pattern", "jndi"},
                                       {"severity", "CRITICAL"},
                                       {"cvss_score", 10.0}}})},
          {"updated_at", "2026-03-30T14:11:23Z"}});
  const auto r = run({"cve", "update"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Updating CVE signatures from platform...\nUpdated 1 custom signatures\n"
            "Total signatures available: 1\n");
  EXPECT_EQ(r.Err, "");
  // The replacement writes the whole-valued score in its shortest form.
  const std::string saved = readFile(path);
  EXPECT_NE(saved.find("\"cvss_score\": 10\n"), std::string::npos) << saved;
}

// A FIFO or an oversized file in the signature file's place counts as damaged: the commands
// return at once without reading it, and only a debugging run says why.
TEST_F(PlatformCommandsTest, UnreadableSignatureFileIsIgnoredAtOnce) {
  const auto path = home_.dir() / "cve_signatures.json";
  struct Case {
    std::string Name;
    std::function<void()> Make;
    std::string Debug;
  };
  // A FIFO with no writer would block a reader, so the file's kind must be checked before any
  // read. The oversized file is one byte over the 64 MiB limit named in its message, and
  // resize_file extends it without writing the data.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"oversized",
       [&] {
         writeFile(path, "{}");
         std::filesystem::resize_file(path, (std::uintmax_t{64} << 20) + 1);
       },
       "larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(path);
    // A failed ASSERT_EQ inside Make returns only from the lambda, so the checks below still run
    // and fail as well.
    c.Make();
    auto r = run({"cve", "list"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, "No CVE signatures match the criteria\n");
    EXPECT_EQ(r.Err, "");
    r = run({"cve", "status"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_NE(r.Out.find("Total signatures:    0\n\nLast update: Never"), std::string::npos)
        << r.Out;
    EXPECT_EQ(r.Err, "");
    r = run({"cve", "list"}, {}, {{"MIRELOCK_DEBUG", "1"}});
    // A read failure is reported as "failed to read", apart from the parse failures of the
    // previous test.
    EXPECT_NE(r.Err.find("[DEBUG] failed to read signatures: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.Debug), std::string::npos) << r.Err;
  }
}

// With no signature file every count is zero, and the last update reads Never with the update
// hint.
TEST_F(PlatformCommandsTest, CVEStatusBeforeAnyUpdate) {
  const auto r = run({"cve", "status"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "CVE Signature Status\n====================\n\n"
            "Built-in signatures: 0\nCustom signatures:   0\nTotal signatures:    0\n\n"
            "Last update: Never (run 'mirelock cve update' to fetch latest)\n\n"
            "By Severity:\n  CRITICAL: 0\n  HIGH:     0\n  MEDIUM:   0\n  LOW:      0\n");
}

// The root help lists each platform command with its summary, and the ai ban help documents
// --apply. The threats list help shows its flags with their types and the default limit of 50. The
// bash completion script lists the candidates for each command path.
TEST_F(PlatformCommandsTest, HelpAndCompletionListTheCommands) {
  const auto help = run({"help"});
  for (const char* line :
       {"  ai          AI threat intelligence", "  attacks     View captured attacks",
        "  cve         Manage CVE signatures", "  fleet       Manage fleet-wide bans and agents",
        "  threats     Manage global threat feed", "  upgrade     Upgrade to the latest version",
        "  verify      Verify binary signature"}) {
    EXPECT_NE(help.Out.find(line), std::string::npos) << line << "\n" << help.Out;
  }
  const auto ban = run({"ai", "ban", "--help"});
  EXPECT_NE(ban.Out.find("      --apply       Apply the bans (required for safety)"),
            std::string::npos)
      << ban.Out;
  const auto threats = run({"threats", "list", "-h"});
  EXPECT_NE(threats.Out.find("-s, --min-score float   Minimum threat score (0-100)\n"),
            std::string::npos)
      << threats.Out;
  EXPECT_NE(threats.Out.find("-n, --limit int         Maximum number of entries to show "
                             "(default 50)"),
            std::string::npos)
      << threats.Out;
  const auto bash = run({"completion", "bash"});
  for (const char* path : {"'mirelock/ai/ban') candidates='--help -h --apply --all --ip",
                           "'mirelock/threats') candidates='list status sync",
                           "'mirelock/upgrade') candidates='--help -h --force -f --check -c"}) {
    EXPECT_NE(bash.Out.find(path), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace mirelock::testing
