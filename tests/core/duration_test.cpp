/*
 * Pins the text form of Duration in both directions. It checks the exact strings FormatDuration
 * writes across unit ranges and signs, the spellings ParseDuration accepts, and the exact error
 * text for each refusal. It also checks that formatting and then parsing gives back the same
 * count.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace mirelock::core {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Format) {
  struct Row {
    Duration D;
    const char* Want;
  };
  // Below an hour the rows use the largest unit that keeps a non-zero integer part; from an hour
  // up they use h, m and s together. The last row is the largest nanosecond count.
  const Row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {3s, "3s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {24h, "24h0m0s"},
      {1h + 30min + 1ns, "1h30m0.000000001s"},
      {-3s, "-3s"},
      {-500ms, "-500ms"},
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FormatDuration(r.D), r.Want) << r.D.count();
  }
}

TEST(DurationTest, ParseAccepts) {
  struct Row {
    const char* Text;
    Duration Want;
  };
  // A bare 0 needs no unit, but any other number without one is refused. A sign, a leading or
  // trailing dot and several units in a row are all accepted.
  const Row rows[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-3s", -3s},
      {"+3s", 3s},
      {"3ns", 3ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"3ms", 3ms},
      {"3m", 3min},
      {"24h0m0s", 24h},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
      {"1.000000001s", 1000000001ns},
  };
  for (const auto& r : rows) {
    auto got = ParseDuration(r.Text);
    ASSERT_TRUE(got.has_value()) << r.Text << ": " << got.error().text();
    EXPECT_EQ(*got, r.Want) << r.Text;
  }
}

TEST(DurationTest, ParseRejects) {
  struct Row {
    const char* Text;
    const char* Want;
  };
  // The space after 1h is taken into the unit text, so the message names "h ". 9999999999 h is
  // about 3.6e22 ns, past the int64 nanosecond limit of about 9.2e18, and gets the generic
  // wording.
  const Row rows[] = {
      {"7d", "unknown unit \"d\" in duration \"7d\""},
      {"5", "missing unit in duration \"5\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1h 30m", "unknown unit \"h \" in duration \"1h 30m\""},
      {"9999999999h", "invalid duration \"9999999999h\""},
  };
  for (const auto& r : rows) {
    auto got = ParseDuration(r.Text);
    ASSERT_FALSE(got.has_value()) << r.Text;
    EXPECT_EQ(got.error().text(), r.Want) << r.Text;
  }
}

// Odd digit counts, a negative value and a mixed hours-and-milliseconds value must survive
// formatting and parsing unchanged.
TEST(DurationTest, RoundTrip) {
  for (Duration d : {Duration(1), Duration(999), Duration(1234567), Duration(3s), Duration(24h),
                     Duration(-90s), Duration(36h + 1ms)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace mirelock::core
