// What every ban::Backend promises, as one typed suite. A binary instantiates it with an
// environment type that provides:
//   std::optional<std::string> Prepare();  // nullopt when ready, else why the suite is skipped
//   void Within(std::function<void(ban::Backend&)>);  // runs the body where the backend lives
//   void Advance(core::Duration);         // lets time pass (a fake clock, or a real wait)
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ban/backend.h"

namespace mirelock::ban::testing {

using namespace std::chrono_literals;

// Typed fixture that owns one Env per test and forwards Within and Advance to it. Tests make their
// calls inside Within, so the backend is used wherever the environment keeps it. Where time must
// pass, a test calls Advance between two Within blocks, with the waiting outside any backend call.
template <typename Env>
class BackendContract : public ::testing::Test {
 protected:
  // A reason from Prepare turns the test into a skip rather than a failure, so an environment that
  // cannot start does not mark the suite red.
  void SetUp() override {
    if (auto why = env_.Prepare()) GTEST_SKIP() << *why;
  }
  void Within(std::function<void(Backend&)> body) { env_.Within(std::move(body)); }
  void Advance(core::Duration d) { env_.Advance(d); }

  // A set makes the comparison ignore list order. The streamed error text is evaluated only when
  // the expectation fails, so error() is never read on success. A list error also returns an empty
  // set, which makes the caller's comparison fail rather than dereference a missing value.
  static std::set<std::string> listed(Backend& b) {
    auto l = b.ListBanned();
    EXPECT_TRUE(l.has_value()) << l.error().text();
    return l ? std::set<std::string>(l->begin(), l->end()) : std::set<std::string>{};
  }
  // A lookup error fails the test and counts as not banned, so an EXPECT_TRUE on the result fails
  // as well.
  static bool banned(Backend& b, const std::string& ip) {
    auto r = b.IsBanned(ip);
    EXPECT_TRUE(r.has_value()) << ip << ": " << r.error().text();
    return r && *r;
  }

  // gtest builds a fresh fixture for each test, so each test gets its own Env.
  Env env_;
};

// Each test defined below must also be named in REGISTER_TYPED_TEST_SUITE_P at the end of the
// file.
TYPED_TEST_SUITE_P(BackendContract);

// Checks that IsBanned and ListBanned agree before and after one of two bans is lifted. A
// neighbouring address (.10 beside .9) must not be reported as banned.
TYPED_TEST_P(BackendContract, BanListUnban) {
  this->Within([&](Backend& b) {
    ASSERT_TRUE(b.Ban("198.51.100.9", 1h, "test"));
    ASSERT_TRUE(b.Ban("203.0.113.7", 1h, "test"));
    EXPECT_TRUE(this->banned(b, "198.51.100.9"));
    EXPECT_FALSE(this->banned(b, "198.51.100.10"));
    EXPECT_EQ(this->listed(b), (std::set<std::string>{"198.51.100.9", "203.0.113.7"}));

    ASSERT_TRUE(b.Unban("198.51.100.9"));
    EXPECT_FALSE(this->banned(b, "198.51.100.9"));
    EXPECT_EQ(this->listed(b), (std::set<std::string>{"203.0.113.7"}));
    // Unbanning what is not banned is not an error, twice over.
    EXPECT_TRUE(b.Unban("198.51.100.9"));
    EXPECT_TRUE(b.Unban("192.0.2.200"));
  });
}

// A repeated ban, even with a longer timeout or a new reason, must succeed and still leave one
// list entry per address. The same holds for IPv6, while the neighbouring ::6 stays unbanned.
TYPED_TEST_P(BackendContract, DuplicateBanAndIPv6) {
  this->Within([&](Backend& b) {
    ASSERT_TRUE(b.Ban("192.0.2.44", 1h, "first"));
    ASSERT_TRUE(b.Ban("192.0.2.44", 2h, "second"));
    ASSERT_TRUE(b.Ban("2001:db8::5", 1h, "v6"));
    ASSERT_TRUE(b.Ban("2001:db8::5", 1h, "v6 again"));
    auto l = b.ListBanned();
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(std::count(l->begin(), l->end(), "192.0.2.44"), 1);
    EXPECT_EQ(std::count(l->begin(), l->end(), "2001:db8::5"), 1);
    EXPECT_TRUE(this->banned(b, "2001:db8::5"));
    EXPECT_FALSE(this->banned(b, "2001:db8::6"));
    ASSERT_TRUE(b.Unban("2001:db8::5"));
    EXPECT_FALSE(this->banned(b, "2001:db8::5"));
  });
}

// Very long timeouts must be accepted: the permanent duration, the threat-feed duration plus units
// mixed down to milliseconds, and a batch under the threat-feed duration with both address
// families.
TYPED_TEST_P(BackendContract, LongBans) {
  this->Within([&](Backend& b) {
    ASSERT_TRUE(b.Ban("203.0.113.10", DurationPermanent, "permanent"));
    ASSERT_TRUE(b.Ban("203.0.113.11", DurationThreatFeed + 1h + 1min + 1s + 1ms, "odd"));
    const std::vector<std::string> feed = {"203.0.113.12", "2001:db8::12"};
    for (const auto& r : b.BanMany(feed, DurationThreatFeed, "feed")) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    }
    EXPECT_EQ(this->listed(b), (std::set<std::string>{"203.0.113.10", "203.0.113.11",
                                                      "203.0.113.12", "2001:db8::12"}));
  });
}

// Each malformed text must be refused by all four calls. The inputs are empty, plain words, stray
// braces and semicolons, a prefix, a zoned IPv6 address, an embedded newline and a three-part
// dotted form. A one-item batch returns one failed status. The final list proves none of them was
// added beside the one valid ban.
TYPED_TEST_P(BackendContract, InvalidAddressesAreRefused) {
  this->Within([&](Backend& b) {
    ASSERT_TRUE(b.Ban("198.51.100.1", 1h, "before"));
    for (const std::string bad :
         {"", "not-an-ip", "198.51.100.1 }", "198.51.100.2; flush ruleset", "198.51.100.0/24",
          "fe80::1%eth0", "198.51.100.3\ndelete table inet mirelock", "1.2.3"}) {
      SCOPED_TRACE(bad);
      EXPECT_FALSE(b.Ban(bad, 1h, "x").has_value());
      EXPECT_FALSE(b.Unban(bad).has_value());
      EXPECT_FALSE(b.IsBanned(bad).has_value());
      const std::vector<std::string> batch = {bad};
      auto many = b.BanMany(batch, 1h, "x");
      ASSERT_EQ(many.size(), 1u);
      EXPECT_FALSE(many[0].has_value());
    }
    EXPECT_EQ(this->listed(b), (std::set<std::string>{"198.51.100.1"}));
  });
}

// Builds the IPv4 addresses 250 to a third octet, e.g. i = 1499 gives 198.51.(100+5).249, and the
// IPv6 addresses ::1 through ::1f4 (500 in hex). With the repeat and the bogus entry that makes
// 2002 inputs and 2000 distinct valid addresses.
TYPED_TEST_P(BackendContract, BatchForm) {
  this->Within([&](Backend& b) {
    std::vector<std::string> ips;
    for (int i = 0; i < 1500; ++i)
      ips.push_back(fmt::format("198.51.{}.{}", 100 + i / 250, i % 250));
    for (int i = 0; i < 500; ++i) ips.push_back(fmt::format("2001:db8::{:x}", i + 1));
    ips.push_back("198.51.100.0");  // listed twice
    ips.push_back("bogus");
    auto results = b.BanMany(ips, 1h, "feed");
    ASSERT_EQ(results.size(), ips.size());
    for (std::size_t i = 0; i + 1 < ips.size(); ++i) {
      ASSERT_TRUE(results[i].has_value()) << ips[i] << ": " << results[i].error().text();
    }
    EXPECT_FALSE(results.back().has_value());
    const auto l = this->listed(b);
    EXPECT_EQ(l.size(), 2000u);
    EXPECT_TRUE(l.contains("198.51.105.249"));
    EXPECT_TRUE(l.contains("2001:db8::1f4"));
    EXPECT_TRUE(this->banned(b, "198.51.103.7"));

    // A second batch over addresses that are partly banned already.
    const std::vector<std::string> again = {"198.51.100.5", "203.0.113.99"};
    for (const auto& r : b.BanMany(again, 1h, "feed")) EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(this->banned(b, "203.0.113.99"));
    EXPECT_EQ(this->listed(b).size(), 2001u);
  });
}

TYPED_TEST_P(BackendContract, BatchWithReasonPerAddress) {
  this->Within([&](Backend& b) {
    const std::vector<std::string> ips = {"203.0.113.30", "2001:db8::30", "203.0.113.31", "bogus",
                                          "203.0.113.30"};
    const std::vector<std::string> reasons = {"score=90", "score=80", "score=90", "x", "again"};
    auto results = b.BanManyWithReasons(ips, DurationThreatFeed, reasons);
    ASSERT_EQ(results.size(), ips.size());
    for (std::size_t i : {0u, 1u, 2u, 4u}) {
      EXPECT_TRUE(results[i].has_value()) << ips[i] << ": " << results[i].error().text();
    }
    EXPECT_FALSE(results[3].has_value());
    EXPECT_EQ(this->listed(b),
              (std::set<std::string>{"203.0.113.30", "2001:db8::30", "203.0.113.31"}));
  });
}

// All the waiting in one place: short bans expire, and a repeated ban keeps whichever of the
// two timeouts lasts longer, for single bans and batches alike.
TYPED_TEST_P(BackendContract, TimeoutsExpireAndTheLongerOneWins) {
  // Long enough that the bans below are all made before the first one can expire on a loaded
  // machine; the wait that follows only has to exceed it.
  constexpr auto kShort = 3s;
  this->Within([&](Backend& b) {
    ASSERT_TRUE(b.Ban("192.0.2.1", kShort, "short"));
    ASSERT_TRUE(b.Ban("2001:db8::1", kShort, "short v6"));
    ASSERT_TRUE(b.Ban("192.0.2.2", 1h, "long"));
    ASSERT_TRUE(b.Ban("192.0.2.2", kShort, "then short"));
    ASSERT_TRUE(b.Ban("192.0.2.3", kShort, "short"));
    ASSERT_TRUE(b.Ban("192.0.2.3", 1h, "then long"));
    ASSERT_TRUE(b.Ban("192.0.2.4", 1h, "long"));
    ASSERT_TRUE(b.Ban("192.0.2.5", kShort, "short"));
    const std::vector<std::string> batch = {"192.0.2.4", "192.0.2.5", "192.0.2.6"};
    for (const auto& r : b.BanMany(batch, kShort, "batch short")) ASSERT_TRUE(r.has_value());
    const std::vector<std::string> longer = {"192.0.2.5"};
    for (const auto& r : b.BanMany(longer, 1h, "batch long")) ASSERT_TRUE(r.has_value());
    // Confirming a short ban before the wait shows that its later absence comes from expiry, not
    // from a ban that never took.
    EXPECT_TRUE(this->banned(b, "192.0.2.1"));
  });
  // Waiting one second past kShort lapses every short timeout while none of the hour-long ones
  // can.
  this->Advance(kShort + 1s);
  // Expired bans must disappear from both IsBanned and ListBanned, including the IPv6 one.
  this->Within([&](Backend& b) {
    EXPECT_FALSE(this->banned(b, "192.0.2.1"));
    EXPECT_FALSE(this->banned(b, "2001:db8::1"));
    EXPECT_TRUE(this->banned(b, "192.0.2.2"));
    EXPECT_TRUE(this->banned(b, "192.0.2.3"));
    EXPECT_TRUE(this->banned(b, "192.0.2.4"));
    EXPECT_TRUE(this->banned(b, "192.0.2.5"));
    EXPECT_FALSE(this->banned(b, "192.0.2.6"));
    EXPECT_EQ(this->listed(b),
              (std::set<std::string>{"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}));
  });
}

// Lists every test defined above; a binary then instantiates the suite with its own Env type.
REGISTER_TYPED_TEST_SUITE_P(BackendContract, BanListUnban, DuplicateBanAndIPv6, LongBans,
                            InvalidAddressesAreRefused, BatchForm, BatchWithReasonPerAddress,
                            TimeoutsExpireAndTheLongerOneWins);

}  // namespace mirelock::ban::testing
