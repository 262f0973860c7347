// The ban steps of `threats sync`, `fleet sync` and `ai ban --apply` against nftables, inside a
// namespace of the test's own. The simulator's socket is made inside the namespace, so the
// command run there reaches it on that namespace's loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/time.h"
#include "fixture.h"
#include "platform/nftables.h"
#include "support/netns.h"

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the simulator inside the test's own network namespace, writes an enrolled configuration
// that uses the nftables backend and keeps the environment settings in env_ for the test's
// lifetime. env_ is a list so that adding an entry never moves the ones it already holds.
class BanCommandsNetnsTest : public NetNsTest {
 protected:
  void SetUp() override {
    NetNsTest::SetUp();
    // Without a namespace there is nowhere to start the simulator, so a skipped or fatally failed
    // base set-up ends here.
    if (IsSkipped() || HasFatalFailure()) return;
    // Starting inside ns().Run makes the simulator's listening socket belong to the namespace,
    // where the command launched by ns().Exec can reach it.
    const core::Status started = ns().Run([&] { return sim_.Start(); });
    ASSERT_TRUE(started) << started.error().text();
    home_.Write(sim_.BaseURL(), "nftables");
    env_.emplace_back("XDG_CONFIG_HOME", home_.home().string());
    env_.emplace_back("NO_COLOR", "1");
    env_.emplace_back("MIRELOCK_PLATFORM_URL", sim_.BaseURL());
  }
  void TearDown() override { sim_.Stop(); }

  // A failed launch is recorded as a test failure and gives an empty result, so the caller's own
  // checks fail instead of reading an absent value.
  platform::CommandResult mirelock(const std::vector<std::string>& args) {
    auto r = ns().Exec(MIRELOCK_BINARY, args);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::CommandResult{};
  }
  // The elements of one of our sets, as nft lists them.
  std::string elements(const std::string& set) {
    // The nft session is opened inside the namespace, so it lists that namespace's tables; errors
    // come back as text, so the checks that follow fail and show the cause.
    return ns().Run([&]() -> std::string {
      auto s = platform::NftSession::Open();
      if (!s) return "no session: " + s.error().text();
      auto out = (*s)->Run("list set inet mirelock " + set);
      return out ? *out : "error: " + out.error().text();
    });
  }

  static platformsim::Options netnsSimOptions() {
    platformsim::Options o = simOptions();
    o.EchoIP = "203.0.113.50";  // the host's public address, as the echo services see it
    return o;
  }

  platformsim::Simulator sim_{netnsSimOptions()};
  EnrolledHome home_;
  std::list<ScopedEnv> env_;
};

// As the cases show, an entry is banned when its score is at least 50 and its confidence at least
// 0.7, both inclusive. The first four entries pass, and the third of them is refused by the
// firewall as invalid. "Synced" counts every entry in the feed; "applied" counts only the bans
// placed.
TEST_F(BanCommandsNetnsTest, ThreatsSyncCountsFirewallFailures) {
  json feed = json::array();
  // Ten entries: four pass the limits, one of those is not an address the firewall takes.
  const char* ips[] = {"198.51.100.1", "198.51.100.2", "not-an-address", "2001:db8::4",
                       "198.51.100.5", "198.51.100.6", "198.51.100.7",   "198.51.100.8",
                       "198.51.100.9", "198.51.100.10"};
  const double scores[] = {90, 50, 99, 70, 49.9, 90, 10, 100, 80, 30};
  const double confs[] = {0.9, 0.7, 0.9, 1, 1, 0.6, 0.9, 0.2, 0.1, 0.9};
  for (int i = 0; i < 10; ++i) {
    feed.push_back({{"ip", ips[i]}, {"threat_score", scores[i]}, {"confidence", confs[i]}});
  }
  answer(sim_, "/v1/agent/threat-feed", 200, feed);
  auto r = mirelock({"threats", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
  EXPECT_EQ(r.Output,
            "Syncing threat feed from platform...\n"
            "Synced 10 threat feed entries (3 applied, 1 failed)\n"
            "  Failed: not-an-address: invalid IP address: not-an-address\n");
  const std::string v4 = elements("ban4");
  // Bans from the threat feed get a seven-day timeout.
  EXPECT_NE(v4.find("198.51.100.1 timeout 7d"), std::string::npos) << v4;
  EXPECT_NE(v4.find("198.51.100.2 timeout 7d"), std::string::npos) << v4;
  // The trailing blank stops this from matching a longer address with the same prefix; this
  // entry's score is 49.9, just under the limit.
  EXPECT_EQ(v4.find("198.51.100.5 "), std::string::npos) << v4;
  EXPECT_NE(elements("ban6").find("2001:db8::4 timeout 7d"), std::string::npos);

  // The status written by the sync holds the applied count, three.
  r = mirelock({"threats", "status"});
  EXPECT_TRUE(r.Output.ends_with(" ago)\n  Entries applied: 3\n")) << r.Output;
  // Running it again: the bans exist and count as applied.
  r = mirelock({"threats", "sync"});
  EXPECT_TRUE(
      r.Output.ends_with("Synced 10 threat feed entries (3 applied, 1 failed)\n"
                         "  Failed: not-an-address: invalid IP address: not-an-address\n"))
      << r.Output;
}

// Each fleet ban's timeout follows its entry. A permanent ban gives 365d, an expiry an hour ahead
// gives a little under an hour, and no expiry gives 1d. The expired entry is left out, and
// loopback is skipped with a reason. The "already applied" count is the three entries placed in
// the set.
TEST_F(BanCommandsNetnsTest, FleetSyncDurations) {
  const auto in = [](std::chrono::seconds d) { return core::FormatRFC3339(core::Now() + d, true); };
  answer(sim_, "/v1/agent/fleet-bans", 200,
         json::array({{{"ip", "203.0.113.1"}, {"reason", ""}, {"permanent", true}},
                      {{"ip", "203.0.113.2"}, {"reason", "ssh"}, {"expires_at", in(1h)}},
                      {{"ip", "203.0.113.3"}, {"reason", "old"}, {"expires_at", in(-1h)}},
                      {{"ip", "203.0.113.4"}, {"reason", "no expiry"}},
                      {{"ip", "127.0.0.1"}, {"reason", "loopback"}}}));
  auto r = mirelock({"fleet", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
  EXPECT_EQ(r.Output,
            "Syncing fleet bans from platform...\nSynced 5 bans (3 already applied, 0 failed)\n"
            "  Skipped: 127.0.0.1: loopback address\n");
  const std::string v4 = elements("ban4");
  EXPECT_NE(v4.find("203.0.113.1 timeout 365d"), std::string::npos) << v4;
  // The remaining time is a little under an hour when the ban is placed, so nft shows 59m and some
  // seconds; find matches that as a prefix.
  EXPECT_NE(v4.find("203.0.113.2 timeout 59m"), std::string::npos) << v4;
  EXPECT_EQ(v4.find("203.0.113.3"), std::string::npos) << v4;
  EXPECT_NE(v4.find("203.0.113.4 timeout 1d"), std::string::npos) << v4;
  EXPECT_EQ(v4.find("127.0.0.1"), std::string::npos) << v4;
}

// Each permanent-ban report is answered 503, and a warning is printed for each one. Both bans are
// still placed in their family's set with a 365-day timeout and counted as applied, and the exit
// status stays 0.
TEST_F(BanCommandsNetnsTest, AIBanStaysWhenTheReportFails) {
  answer(sim_, "/v1/agent/ai/insights", 200,
         {{"top_threats", json::array()},
          {"permanent_ban_candidates",
           json::array({{{"ip", "203.0.113.7"}, {"reason", "repeat"}, {"offense_count", 9}},
                        {{"ip", "2001:db8::7"}, {"reason", "scanner"}, {"offense_count", 4}}})}});
  answer(sim_, "/v1/agent/permanent-ban", 503, {{"error", "unavailable"}});
  auto r = mirelock({"ai", "ban", "--apply", "--all"});
  ASSERT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
  EXPECT_EQ(r.Output,
            "Applying 2 permanent bans...\n"
            "Warning: failed to report permanent ban for 203.0.113.7 to platform: failed to apply "
            "permanent ban with status: 503\n"
            "Warning: failed to report permanent ban for 2001:db8::7 to platform: failed to apply "
            "permanent ban with status: 503\n"
            "Applied 2 bans (0 failed)\n");
  EXPECT_NE(elements("ban4").find("203.0.113.7 timeout 365d"), std::string::npos);
  EXPECT_NE(elements("ban6").find("2001:db8::7 timeout 365d"), std::string::npos);
  // The agent's own ban list holds both families, the IPv4 address first.
  r = mirelock({"bans", "list"});
  EXPECT_EQ(r.Output, "Banned IPs (2):\n  203.0.113.7\n  2001:db8::7\n");
}

// The commands ban with the agent's protected set: never the platform's servers, the host's
// own addresses (its interfaces' and its public one), nor the unspecified, broadcast or
// multicast addresses, whose ban would drop the host's own traffic to them. Each such entry is
// named as skipped; failures are named with their cause.
TEST_F(BanCommandsNetnsTest, CommandsNeverBanTheHostItselfAndNameWhatFailed) {
  // Addresses on the namespace's loopback count as the host's interface addresses.
  ASSERT_TRUE(ns().Ip({"addr", "add", "198.51.100.40/24", "dev", "lo"}));
  ASSERT_TRUE(ns().Ip({"-6", "addr", "add", "2001:db8::40/64", "dev", "lo"}));
  // The first two are in the protected list the agent uses, and the third is the simulator's echo
  // address. Next come an interface address and the broadcast address of its /24. The IPv6
  // interface address is written in upper case, so the check must compare addresses, not text.
  // Last come the unspecified, limited broadcast and multicast addresses.
  const std::vector<std::string> host = {
      "192.0.2.250",     "198.51.100.250", "203.0.113.50", "198.51.100.40",
      "198.51.100.255",  "2001:DB8::40",   "0.0.0.0",      "::",
      "255.255.255.255", "224.0.0.1",      "ff02::1"};
  // Only the first five skipped entries are named; the other six of the eleven are counted on one
  // line.
  const std::string skipped =
      "  Skipped: 192.0.2.250: protected infrastructure address\n"
      "  Skipped: 198.51.100.250: protected infrastructure address\n"
      "  Skipped: 203.0.113.50: the host's own address\n"
      "  Skipped: 198.51.100.40: the host's own address\n"
      "  Skipped: 198.51.100.255: the host's own address\n"
      "  ... and 6 more skipped\n";
  json feed = json::array(), fleet = json::array(), ai = json::array();
  for (const auto& ip : host) {
    feed.push_back({{"ip", ip}, {"threat_score", 90}, {"confidence", 0.9}});
    fleet.push_back({{"ip", ip}, {"reason", ""}});
    ai.push_back({{"ip", ip}, {"reason", "repeat"}, {"offense_count", 9}});
  }
  // One ordinary entry, so the threat sync applies exactly one ban among twelve entries.
  feed.push_back({{"ip", "203.0.113.9"}, {"threat_score", 90}, {"confidence", 0.9}});
  answer(sim_, "/v1/agent/threat-feed", 200, feed);
  answer(sim_, "/v1/agent/fleet-bans", 200, fleet);
  answer(sim_, "/v1/agent/ai/insights", 200,
         {{"top_threats", json::array()}, {"permanent_ban_candidates", ai}});

  auto r = mirelock({"threats", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
  EXPECT_EQ(r.Output,
            "Syncing threat feed from platform...\n"
            "Synced 12 threat feed entries (1 applied, 0 failed)\n" +
                skipped);
  r = mirelock({"fleet", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
  EXPECT_EQ(r.Output,
            "Syncing fleet bans from platform...\nSynced 11 bans (0 already applied, 0 failed)\n" +
                skipped);
  r = mirelock({"ai", "ban", "--apply", "--all"});
  ASSERT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
  EXPECT_EQ(r.Output, "Applying 11 permanent bans...\nApplied 0 bans (0 failed)\n" + skipped);
  // A skipped candidate must never be reported to the platform as a permanent ban.
  for (const auto& a : sim_.Arrivals()) {
    EXPECT_NE(a.Endpoint, "/v1/agent/permanent-ban") << "a skipped ban was reported as applied";
  }
  // nft prints an elements line only when the set has members, so its absence means no IPv6 ban
  // was placed.
  EXPECT_EQ(elements("ban6").find("elements"), std::string::npos) << elements("ban6");
  const std::string v4 = elements("ban4");
  EXPECT_NE(v4.find("203.0.113.9 timeout 7d"), std::string::npos) << v4;
  for (const char* ip : {"198.51.100.40", "203.0.113.50", "192.0.2.250", "224.0.0.1"}) {
    EXPECT_EQ(v4.find(std::string(ip) + " "), std::string::npos) << ip << "\n" << v4;
  }

  // Failures name the first few addresses and why.
  fleet = json::array();
  // Seven entries that are not addresses: the first five failures are named with their cause and
  // the last two are only counted.
  for (int i = 1; i <= 7; ++i) fleet.push_back({{"ip", "bad-" + std::to_string(i)}});
  answer(sim_, "/v1/agent/fleet-bans", 200, fleet);
  r = mirelock({"fleet", "sync"});
  ASSERT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
  EXPECT_EQ(r.Output,
            "Syncing fleet bans from platform...\nSynced 7 bans (0 already applied, 7 failed)\n"
            "  Failed: bad-1: invalid IP address: bad-1\n"
            "  Failed: bad-2: invalid IP address: bad-2\n"
            "  Failed: bad-3: invalid IP address: bad-3\n"
            "  Failed: bad-4: invalid IP address: bad-4\n"
            "  Failed: bad-5: invalid IP address: bad-5\n"
            "  ... and 2 more failed\n");
}

}  // namespace
}  // namespace mirelock::testing
