/*
 * Checks the core helpers one behaviour at a time: sentinel matching through error wrapping, RFC
 * 3339 formatting and parsing of nanosecond Times, context deadlines and cancellation as seen
 * through SleepFor, and the log line layout with its debug switch. Each test stands alone. The log
 * test changes process state, both the capture hook and an environment variable, and restores both
 * before it asserts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"

namespace mirelock::core {
namespace {

using namespace std::chrono_literals;

// Is follows the cause chain and matches by sentinel identity, not by text. lookalike carries the
// same words yet never matches, and a non-sentinel target is not found even inside a chain that
// holds its text.
TEST(ErrorTest, WrapAndIs) {
  const Error sentinel = Error::Sentinel("authentication failed");
  const Error lookalike("authentication failed");
  const Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.text(), "outer: inner: authentication failed");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_FALSE(Is(lookalike, sentinel));
  EXPECT_FALSE(Is(wrapped, lookalike));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "inner: authentication failed");
  EXPECT_EQ(Wrapf(lookalike, "failed to read {}", "/x").text(),
            "failed to read /x: authentication failed");
}

TEST(ErrorTest, WithDetailKeepsTheValueFirstAndRecognisable) {
  const Error value = Error::Sentinel("invalid signature trailer");
  // WithDetail puts the sentinel's text first and the detail after ": ", the reverse of Wrap's
  // order. Is still finds the sentinel, also after a further Wrap.
  const Error detailed = Error::WithDetail(value, "trailer length 0 is invalid");
  EXPECT_EQ(detailed.text(), "invalid signature trailer: trailer length 0 is invalid");
  EXPECT_TRUE(Is(detailed, value));
  EXPECT_TRUE(Is(Error::Wrap("outer", detailed), value));
}

TEST(TimeTest, FormatRFC3339Nano) {
  const Time base = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15});
  // Trailing zeros of the fraction are dropped, so 120 ms prints as .12 and a whole second prints
  // no fraction at all. FormatRFC3339 drops the fraction entirely.
  EXPECT_EQ(FormatRFC3339Nano(base + 18h + 16min + 8s, true), "2026-12-15T18:16:08Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 8s + 120ms, true), "2026-12-15T00:00:08.12Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 1ns, true), "2026-12-15T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339(base + 8s + 120ms, true), "2026-12-15T00:00:08Z");
}

TEST(TimeTest, ParseRFC3339) {
  const Time base = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15});
  struct Row {
    const char* Text;
    Time Want;
    int Offset;  // seconds east of UTC, as the text gives it
  };
  // Each row names the same instant in a different zone: +01:30 is 90 × 60 = 5400 seconds east, so
  // a local 01:30 is midnight UTC.
  const Row rows[] = {
      {"2026-12-15T00:00:00Z", base, 0},
      {"2026-12-15T01:30:00+01:30", base, 5400},
      {"2026-12-14T23:00:00.5-01:00", base + 500ms, -3600},
      {"2026-12-15T00:00:00.123456789Z", base + 123456789ns, 0},
      {"2026-12-15T00:00:00+00:00", base, 0},
  };
  for (const auto& r : rows) {
    auto got = ParseRFC3339(r.Text);
    ASSERT_TRUE(got.has_value()) << r.Text;
    EXPECT_EQ(*got, r.Want) << r.Text;
    auto zoned = ParseRFC3339Zoned(r.Text);
    ASSERT_TRUE(zoned.has_value()) << r.Text;
    EXPECT_EQ(*zoned, (ZonedTime{r.Want, r.Offset})) << r.Text;
  }
  // A missing zone, a missing time, month 13, an empty fraction and trailing text are all refused.
  // The range rows sit just outside the span that the next loop accepts.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T00:00:00", "2026-13-15T00:00:00Z",
                          "2026-12-15T00:00:00.Z", "2026-12-15T00:00:00Zjunk",
                          // Outside what a Time holds: refused rather than wrapped around.
                          "0001-01-01T00:00:00.5Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
                          "9999-12-31T23:59:59+00:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // The edges of that span still read.
  for (const char* edge : {"1677-09-21T00:12:45Z", "2262-04-11T23:47:15.999Z"}) {
    EXPECT_TRUE(ParseRFC3339(edge).has_value()) << edge;
  }
  // Local times round-trip through the text form with their offset.
  const Time now = Now();
  auto back = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
}

TEST(ContextTest, TimeoutAndCancel) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  // Err yields a value rather than an error while the context is live.
  EXPECT_TRUE(bg.Err().has_value());

  Context shortCtx = bg.WithTimeout(20ms);
  EXPECT_FALSE(shortCtx.SleepFor(10s));  // wakes at the deadline, not after 10 s
  EXPECT_TRUE(shortCtx.Done());
  EXPECT_TRUE(Is(shortCtx.Err().error(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  EXPECT_TRUE(shortCtx.WithTimeout(1h).Expired());

  CancelSource parent;
  CancelSource child(parent.context());
  // The cancel reaches c through two links, parent source to child source and then child context
  // to its timeout child; the one-hour deadline plays no part.
  Context c = child.context().WithTimeout(1h);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    parent.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.SleepFor(10s));
  // Five seconds is far under the ten-second sleep, so passing shows the sleep woke on the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Is(c.Err().error(), ErrCanceled));
  EXPECT_TRUE(Context().SleepFor(1ms));
}

TEST(LogTest, PrefixAndDebugFilter) {
  std::vector<std::string> lines;
  SetLogCapture([&](const std::string& l) { lines.push_back(l); });
  // Only the value 1 turns debug output on and "true" does not. A Log line that begins with
  // [DEBUG] is dropped while debug is off.
  unsetenv("MIRELOCK_DEBUG");
  Log("hello");
  Debugf("hidden {}", 1);
  Log("[DEBUG] also hidden");
  setenv("MIRELOCK_DEBUG", "true", 1);
  Debugf("hidden {}", 2);
  setenv("MIRELOCK_DEBUG", "1", 1);
  Debugf("shown {}", 3);
  unsetenv("MIRELOCK_DEBUG");
  SetLogCapture(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS hello"
  ASSERT_EQ(lines[0].size(), 20u + 5u);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(19), " hello");
  EXPECT_EQ(lines[1].substr(19), " [DEBUG] shown 3");
}

}  // namespace
}  // namespace mirelock::core
