// The per-source account of connection slots: the share boundary, one address under its
// different spellings, the global slot, release, and how often an over-share attempt is
// recorded.
#include "honeypot/source_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace mirelock::honeypot {
namespace {

using namespace std::chrono_literals;
using Verdict = SourceShares::Verdict;
namespace ip = boost::asio::ip;

ip::address addr(const char* text) { return ip::make_address(text); }

const char* name(Verdict v) {
  switch (v) {
    case Verdict::Admitted:
      return "Admitted";
    case Verdict::NoSlot:
      return "NoSlot";
    case Verdict::OverShare:
      return "OverShare";
    case Verdict::OverShareQuiet:
      return "OverShareQuiet";
  }
  return "?";
}

TEST(SourceSharesTest, OneAddressUnderEverySpellingSharesOneCount) {
  struct Case {
    const char* First;
    const char* Second;
    bool Same;
  } cases[] = {
      {"203.0.113.7", "::ffff:203.0.113.7", true},
      {"::ffff:203.0.113.7", "203.0.113.7", true},
      {"2001:db8::1", "2001:db8:0:0::1", true},
      {"fe80::1%1", "fe80::1", true},
      {"203.0.113.7", "203.0.113.8", false},
      {"2001:db8::1", "2001:db8::2", false},
      // Only the mapped form means the IPv4 address; the old compatible form does not.
      {"203.0.113.7", "::203.0.113.7", false},
  };
  const auto now = SourceShares::Clock::now();
  for (const auto& c : cases) {
    SourceShares shares(2, 1s);
    auto always = [] { return true; };
    ASSERT_EQ(shares.Admit(addr(c.First), now, always), Verdict::Admitted) << c.First;
    ASSERT_EQ(shares.Admit(addr(c.First), now, always), Verdict::Admitted) << c.First;
    const Verdict third = shares.Admit(addr(c.Second), now, always);
    EXPECT_EQ(third, c.Same ? Verdict::OverShare : Verdict::Admitted)
        << c.First << " then " << c.Second << ": " << name(third);
    EXPECT_EQ(shares.Sources(), c.Same ? 1u : 2u) << c.First << " then " << c.Second;
  }
}

TEST(SourceSharesTest, ShareGlobalSlotAndRelease) {
  SourceShares shares(3, 1s);
  const auto now = SourceShares::Clock::now();
  int free = 4;
  int asked = 0;
  auto take = [&] {
    ++asked;
    if (free == 0) return false;
    --free;
    return true;
  };
  const auto a = addr("198.51.100.1");
  const auto b = addr("198.51.100.2");

  for (int i = 0; i < 3; ++i) ASSERT_EQ(shares.Admit(a, now, take), Verdict::Admitted) << i;
  EXPECT_EQ(shares.Held(a), 3);
  // Over its share the source never reaches the global slots.
  EXPECT_EQ(shares.Admit(a, now, take), Verdict::OverShare);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(shares.Held(a), 3);

  ASSERT_EQ(shares.Admit(b, now, take), Verdict::Admitted);
  // All global slots taken: a source within its share is refused and counted for nothing.
  EXPECT_EQ(shares.Admit(b, now, take), Verdict::NoSlot);
  EXPECT_EQ(shares.Held(b), 1);
  const auto c = addr("198.51.100.3");
  EXPECT_EQ(shares.Admit(c, now, take), Verdict::NoSlot);
  EXPECT_EQ(shares.Held(c), 0);
  EXPECT_EQ(shares.Sources(), 2u);

  // Releasing gives the source room again; the last release forgets it.
  shares.Release(a);
  ++free;
  EXPECT_EQ(shares.Held(a), 2);
  EXPECT_EQ(shares.Admit(a, now, take), Verdict::Admitted);
  shares.Release(b);
  EXPECT_EQ(shares.Held(b), 0);
  EXPECT_EQ(shares.Sources(), 1u);
  // A release for a source that holds nothing changes nothing.
  shares.Release(b);
  EXPECT_EQ(shares.Sources(), 1u);
}

TEST(SourceSharesTest, OverShareAttemptsAreRecordedOncePerInterval) {
  SourceShares shares(1, 1s);
  const auto t0 = SourceShares::Clock::now();
  auto always = [] { return true; };
  const auto a = addr("2001:db8::7");
  ASSERT_EQ(shares.Admit(a, t0, always), Verdict::Admitted);
  struct Step {
    std::chrono::milliseconds At;
    Verdict Want;
  } steps[] = {
      {0ms, Verdict::OverShare},         {1ms, Verdict::OverShareQuiet},
      {999ms, Verdict::OverShareQuiet},  {1000ms, Verdict::OverShare},
      {1500ms, Verdict::OverShareQuiet}, {5000ms, Verdict::OverShare},
  };
  for (const auto& s : steps) {
    const Verdict got = shares.Admit(a, t0 + s.At, always);
    EXPECT_EQ(got, s.Want) << "at " << s.At.count() << " ms: " << name(got);
  }
  // Another source is not held back by the first one's record.
  const auto b = addr("2001:db8::8");
  ASSERT_EQ(shares.Admit(b, t0, always), Verdict::Admitted);
  EXPECT_EQ(shares.Admit(b, t0 + 5001ms, always), Verdict::OverShare);
}

}  // namespace
}  // namespace mirelock::honeypot
