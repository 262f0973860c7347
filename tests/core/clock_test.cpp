#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/manual_clock.h"
#include "support/wait.h"

namespace mirelock::core {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Where the tick after the first comes, for a run of the given length: the schedule is kept
// and ticks that fell inside the run are dropped, never caught up.
TEST(TickerTest, OverrunningRunsDropTheTicksTheyMissed) {
  constexpr Duration p = 10s;
  struct Row {
    Duration Run;
    Duration SecondTick;  // from the ticker's start
  } rows[] = {
      {0s, 2 * p},      {p / 2, 2 * p},     {p - 1ns, 2 * p},
      {p, 3 * p},  // due the moment the run ended: missed as well
      {p + 1ns, 3 * p}, {p * 5 / 2, 4 * p}, {7 * p, 9 * p},
  };
  for (const auto& r : rows) {
    ManualClock clock;
    clock.SetAutoAdvance(true);
    const auto start = clock.Steady();
    Ticker t(clock, p);
    ASSERT_TRUE(t.Wait(Context()));
    EXPECT_EQ(clock.Steady() - start, p) << "first tick, run " << FormatDuration(r.Run);
    clock.Advance(r.Run);
    ASSERT_TRUE(t.Wait(Context()));
    EXPECT_EQ(clock.Steady() - start, r.SecondTick) << "run " << FormatDuration(r.Run);
    // And the one after keeps the same phase.
    ASSERT_TRUE(t.Wait(Context()));
    EXPECT_EQ(clock.Steady() - start, r.SecondTick + p) << "run " << FormatDuration(r.Run);
  }
}

TEST(TickerTest, TicksOnlyWhenTheClockReachesTheDueTime) {
  ManualClock clock;
  CancelSource stop;
  std::atomic<int> ticks{0};
  std::thread loop([&] {
    Ticker t(clock, 1min);
    while (t.Wait(stop.context())) ++ticks;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1min - 1ns);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // still waiting for the same tick
  EXPECT_EQ(ticks.load(), 0);
  clock.Advance(1ns);
  EXPECT_TRUE(testing::WaitFor([&] { return ticks.load() == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3min);  // one wake, not three
  EXPECT_TRUE(testing::WaitFor([&] { return ticks.load() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(ticks.load(), 2);
  stop.Cancel();
  loop.join();
  EXPECT_EQ(ticks.load(), 2) << "a cancelled wait counted as a tick";
}

TEST(TickerTest, EndsWhenTheContextIsDone) {
  struct Row {
    const char* Name;
    std::function<Context(CancelSource&)> Make;
  } rows[] = {
      {"cancelled before",
       [](CancelSource& s) {
         s.Cancel();
         return s.context();
       }},
      {"deadline passed", [](CancelSource& s) { return s.context().WithTimeout(-1s); }},
  };
  for (const auto& r : rows) {
    ManualClock clock;
    clock.SetAutoAdvance(true);
    CancelSource src;
    Ticker t(clock, 1s);
    EXPECT_FALSE(t.Wait(r.Make(src))) << r.Name;
    EXPECT_TRUE(clock.Sleeps().empty()) << r.Name << ": a done context still waited";
  }
  // A wait in progress ends when cancelled, on the system clock and on a manual one.
  const ManualClock manual;
  for (const Clock* clock : {&SystemClock(), static_cast<const Clock*>(&manual)}) {
    CancelSource stop;
    std::atomic<bool> ended{false};
    std::thread loop([&] {
      Ticker t(*clock, 24h);
      EXPECT_FALSE(t.Wait(stop.context()));
      ended = true;
    });
    stop.Cancel();
    EXPECT_TRUE(testing::WaitFor([&] { return ended.load(); }));
    loop.join();
  }
}

TEST(TickerTest, PeriodsAtTheEdgesOfTheRange) {
  ManualClock clock;
  const auto start = clock.Steady();
  Ticker forever(clock, Duration::max());
  EXPECT_EQ(forever.Next(), Clock::SteadyTime::max());
  Ticker zero(clock, 0s);  // no division by zero, no tick in the past
  EXPECT_EQ(zero.Next() - clock.Steady(), 1ns);
  clock.SetAutoAdvance(true);
  ASSERT_TRUE(zero.Wait(Context()));
  clock.Advance(1s);
  ASSERT_TRUE(zero.Wait(Context()));
  EXPECT_EQ(clock.Steady() - start, 1s + 2ns);
}

TEST(ClockTest, SystemClockSleepsAndWakesOnTheContext) {
  const Clock& c = SystemClock();
  const auto t0 = c.Steady();
  EXPECT_TRUE(c.SleepFor(Context(), 5ms));
  EXPECT_GE(c.Steady() - t0, 5ms);
  EXPECT_TRUE(c.SleepUntil(Context(), t0)) << "a wake time in the past returns at once";
  // A deadline before the wake time ends the sleep early, reported as not slept through.
  EXPECT_FALSE(c.SleepFor(Context().WithTimeout(5ms), 1h));
  EXPECT_FALSE(c.SleepFor(Context().WithTimeout(5ms), Duration::max()));
  const auto wall = c.Now();
  EXPECT_LE(wall - Now(), 1s);
}

TEST(ClockTest, ManualClockMovesOnlyWhenAdvanced) {
  ManualClock clock(Time(1'700'000'000s));
  const auto steady = clock.Steady();
  EXPECT_EQ(clock.Now(), Time(1'700'000'000s));
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), Time(1'700'000'090s));
  EXPECT_EQ(clock.Steady() - steady, 90s);
  clock.SetWall(Time(1'600'000'000s));  // a step back of the wall clock leaves steady time
  EXPECT_EQ(clock.Now(), Time(1'600'000'000s));
  EXPECT_EQ(clock.Steady() - steady, 90s);

  // A sleeper wakes at its time, not before; a real deadline still ends it.
  std::atomic<bool> slept{false};
  std::thread t([&] { slept = clock.SleepFor(Context(), 10s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(slept.load());
  ASSERT_TRUE(clock.AdvanceToNextWake());
  t.join();
  EXPECT_TRUE(slept.load());
  EXPECT_EQ(clock.Steady() - steady, 100s);
  EXPECT_FALSE(clock.SleepFor(Context().WithTimeout(1ms), 1s));
}

}  // namespace
}  // namespace mirelock::core
