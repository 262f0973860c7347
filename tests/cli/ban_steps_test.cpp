// The ban steps of `threats sync` and `fleet sync` on a fake firewall: which entries are
// banned, for how long, with which reason, in how many batches, and how they are counted.
#include <gtest/gtest.h>

#include <chrono>

#include "ban/fake_backend.h"
#include "ban/manager.h"
#include "cli/platform_client.h"

namespace mirelock::cli {
namespace {

using namespace std::chrono_literals;

class BanStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<ban::testing::FakeBackend>(clock_);
    backend_ = backend.get();
    manager_ = ban::Manager::New(24h, std::move(backend),
                                 ban::Cache::NewCacheWithPath("", {.Clock = &clock_}));
  }
  std::optional<ban::BanEntry> entry(const std::string& ip) {
    return manager_->cache().GetEntry(ip);
  }

  ban::testing::ManualClock clock_;
  ban::testing::FakeBackend* backend_ = nullptr;
  std::unique_ptr<ban::Manager> manager_;
};

TEST_F(BanStepsTest, ThreatFeedLimitsReasonsAndOneBatch) {
  std::vector<cloud::ThreatEntry> feed = {
      {"198.51.100.1", 50, 0.7, {}, false, false},      // both limits, inclusive
      {"198.51.100.2", 49.99, 0.9, {}, true, true},     // score below
      {"198.51.100.3", 99.96, 0.69, {}, true, false},   // confidence below
      {"198.51.100.4", 87.25, 1, {"ssh"}, true, true},  // botnet and scanner
      {"2001:db8::5", 70.04, 0.8, {}, false, true},     // scanner
      {"not-an-address", 90, 0.9, {}, false, false},    // refused by the firewall
      {"127.0.0.1", 90, 0.9, {}, true, false},          // loopback: skipped, nothing done
  };
  const BanCounts c = applyThreatFeedBans(*manager_, feed);
  EXPECT_EQ(c.Applied, 3);
  EXPECT_EQ(c.Failed, 1);
  using Named = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(c.Failures, (Named{{"not-an-address", "invalid IP address: not-an-address"}}));
  EXPECT_EQ(c.Skipped, (Named{{"127.0.0.1", "loopback address"}}));
  EXPECT_EQ(describeBanProblems(c),
            "  Failed: not-an-address: invalid IP address: not-an-address\n"
            "  Skipped: 127.0.0.1: loopback address\n");
  ASSERT_EQ(backend_->batches().size(), 1u);
  EXPECT_EQ(backend_->batches()[0], (std::vector<std::string>{"198.51.100.1", "198.51.100.4",
                                                              "2001:db8::5", "not-an-address"}));
  EXPECT_EQ(entry("198.51.100.1")->Reason, "threat_feed:score=50.0");
  EXPECT_EQ(entry("198.51.100.4")->Reason, "threat_feed:score=87.2,botnet,scanner");
  EXPECT_EQ(entry("2001:db8::5")->Reason, "threat_feed:score=70.0,scanner");
  EXPECT_EQ(entry("2001:db8::5")->ExpiresAt, clock_() + ban::DurationThreatFeed);
  EXPECT_FALSE(entry("198.51.100.2"));
  EXPECT_FALSE(entry("198.51.100.3"));

  // Nothing passes: no firewall call at all.
  backend_->clearCalls();
  const BanCounts none =
      applyThreatFeedBans(*manager_, {{"203.0.113.1", 10, 0.1, {}, false, false}});
  EXPECT_EQ(none.Applied + none.Failed, 0);
  EXPECT_EQ(backend_->batches().size(), 1u);
}

TEST_F(BanStepsTest, FleetDurationsAndReasons) {
  const core::Time now = clock_();
  std::vector<cloud::FleetBan> bans = {
      {"203.0.113.1", "", {}, std::nullopt, true},
      {"203.0.113.2", "ssh", {}, now + 1h, false},
      {"203.0.113.3", "old", {}, now - 1s, false},
      {"203.0.113.4", "now", {}, now, false},
      {"203.0.113.5", "zero expiry", {}, core::Time{}, false},
      {"203.0.113.6", "", {}, std::nullopt, false},
      {"203.0.113.7", "also an hour", {}, now + 1h, false},
  };
  const BanCounts c = applyFleetBans(*manager_, 6h, bans, now);
  EXPECT_EQ(c.Applied, 5);
  EXPECT_EQ(c.Failed, 0);
  EXPECT_EQ(entry("203.0.113.1")->Reason, "fleet_ban");
  EXPECT_EQ(entry("203.0.113.1")->ExpiresAt, now + ban::DurationPermanent);
  EXPECT_EQ(entry("203.0.113.2")->Reason, "fleet_ban:ssh");
  EXPECT_EQ(entry("203.0.113.2")->ExpiresAt, now + 1h);
  EXPECT_FALSE(entry("203.0.113.3"));
  EXPECT_FALSE(entry("203.0.113.4"));
  EXPECT_EQ(entry("203.0.113.5")->ExpiresAt, now + 6h);
  EXPECT_EQ(entry("203.0.113.6")->ExpiresAt, now + 6h);
  // One batch per ban length: permanent, an hour, the default.
  EXPECT_EQ(backend_->batches().size(), 3u);

  // A failing firewall counts every ban it was asked for as failed.
  backend_->BanError = core::Error("firewall down");
  const BanCounts f =
      applyFleetBans(*manager_, 6h, {{"192.0.2.9", "", {}, std::nullopt, true}}, now);
  EXPECT_EQ(f.Applied, 0);
  EXPECT_EQ(f.Failed, 1);
}

}  // namespace
}  // namespace mirelock::cli
