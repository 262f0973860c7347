/*
 * Tests testgen::Run, which sends `Count` test attack records through a callback, spread over
 * `DurationSecs` seconds. The tests check how many records are sent and how far apart, the inputs
 * that send nothing, and the fields of each record. FakeClock wraps a ManualClock set to
 * auto-advance, so each sleep Run asks for is recorded and passes at once. The records' timestamps
 * then show the same spacing as the recorded sleeps.
 */
#include "testgen/testgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "attack/service.h"
#include "support/manual_clock.h"

namespace mirelock::testgen {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when Run sleeps.
struct FakeClock {
  FakeClock() { Clock.SetAutoAdvance(true); }
  const core::Clock& clock() const { return Clock; }
  std::vector<core::Duration> Sleeps() const { return Clock.Sleeps(); }
  mirelock::testing::ManualClock Clock;
};

// The rows fit an interval of max(50 ms, span / Count), where the span is DurationSecs seconds, or
// 10 s when DurationSecs is zero or less. For example, 7 records over 1 s give 1000 / 7 = 142 ms,
// with the remainder dropped.
TEST(TestgenTest, IntervalRule) {
  struct Row {
    int Count;
    int DurationSecs;
    std::chrono::milliseconds Interval;
  };
  const Row rows[] = {
      {5, 10, 2000ms},   // five records about 2 s apart
      {1000, 10, 50ms},  // 10 ms raised to the 50 ms floor
      {3, 0, 3333ms},    // 0 means 10 s; integer division
      {4, -5, 2500ms},   // negative too
      {7, 1, 142ms},    {100, 5, 50ms},
  };
  for (const auto& r : rows) {
    // A fresh clock for each row, so Sleeps() holds only this row's sleeps.
    FakeClock fc;
    std::vector<core::Time> sent;
    testgen::Run(
        core::Context(), {{"192.0.2.1"}, r.Count, r.DurationSecs},
        [&](attack::Attack a) { sent.push_back(a.Timestamp); }, fc.clock());
    ASSERT_EQ(sent.size(), static_cast<size_t>(r.Count)) << r.Count << "/" << r.DurationSecs;
    // The first at once, no sleep after the last.
    ASSERT_EQ(fc.Sleeps().size(), static_cast<size_t>(r.Count - 1));
    for (auto d : fc.Sleeps()) EXPECT_EQ(d, r.Interval) << r.Count << "/" << r.DurationSecs;
    if (r.Count > 1) {
      // The timestamps come from the same clock, so the first gap equals the sleep between the
      // first two sends.
      EXPECT_EQ(sent[1] - sent[0], r.Interval);
    }
  }
}

// No IPs, a zero count and a negative count each send nothing and never sleep. All three runs
// share one clock, so an empty Sleeps() covers every run.
TEST(TestgenTest, NothingToDo) {
  int sent = 0;
  FakeClock fc;
  testgen::Run(
      core::Context(), {{}, 5, 10}, [&](attack::Attack) { ++sent; }, fc.clock());
  testgen::Run(
      core::Context(), {{"192.0.2.1"}, 0, 10}, [&](attack::Attack) { ++sent; }, fc.clock());
  testgen::Run(
      core::Context(), {{"192.0.2.1"}, -3, 10}, [&](attack::Attack) { ++sent; }, fc.clock());
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(fc.Sleeps().empty());
}

// 400 records spread over three IPs, one of them IPv6. Every record must be marked as a test and
// not banned, with a source port in [40000, 60000), a target port from testPorts() and the service
// that port maps to. It must carry a unique 36-character ID and have no payload, credentials or
// CVE matches.
TEST(TestgenTest, RecordFields) {
  const std::vector<std::string> ips = {"192.0.2.1", "198.51.100.7", "2001:db8::1"};
  FakeClock fc;
  std::vector<attack::Attack> sent;
  testgen::Run(
      core::Context(), {ips, 400, 10}, [&](attack::Attack a) { sent.push_back(std::move(a)); },
      fc.clock());
  ASSERT_EQ(sent.size(), 400u);

  const auto& ports = testPorts();
  const auto& types = testAttackTypes();
  EXPECT_EQ(ports.size(), 23u);
  EXPECT_EQ(types, (std::vector<std::string>{"scan", "bruteforce", "exploit", "sqli", "rce"}));
  std::set<std::string> ids, seenIPs, seenTypes;
  std::set<int> seenPorts;
  std::set<double> durations;
  for (const auto& a : sent) {
    EXPECT_TRUE(a.IsTest);
    EXPECT_FALSE(a.WasBanned);
    EXPECT_GE(a.SourcePort, 40000);
    EXPECT_LT(a.SourcePort, 60000);
    EXPECT_NE(std::find(ports.begin(), ports.end(), a.TargetPort), ports.end());
    EXPECT_EQ(a.Service, attack::GetServiceName(a.TargetPort));
    EXPECT_EQ(a.ID.size(), 36u);
    EXPECT_TRUE(a.PayloadHex.empty() && a.PayloadASCII.empty() && a.PayloadSize == 0);
    EXPECT_TRUE(a.BannerSent.empty() && a.Commands.empty() && a.Exploits.empty());
    EXPECT_FALSE(a.Credentials.has_value());
    EXPECT_TRUE(a.CVEMatches.empty());
    ids.insert(a.ID);
    seenIPs.insert(a.SourceIP);
    seenTypes.insert(a.AttackType);
    seenPorts.insert(a.TargetPort);
    durations.insert(a.Duration);
  }
  EXPECT_EQ(ids.size(), sent.size());
  // 400 draws cover every choice (a miss has odds far below one in a million).
  EXPECT_EQ(seenIPs, std::set<std::string>(ips.begin(), ips.end()));
  EXPECT_EQ(seenTypes, std::set<std::string>(types.begin(), types.end()));
  EXPECT_EQ(seenPorts, std::set<int>(ports.begin(), ports.end()));
  // Durations take only the five half-second values 0.5 to 4.5, and 400 draws are expected to
  // produce all five.
  EXPECT_EQ(durations, (std::set<double>{0.5, 1.5, 2.5, 3.5, 4.5}));
}

}  // namespace
}  // namespace mirelock::testgen
