#include "ban/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ban/protected.h"
#include "fake_backend.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::ManualClock;

class ManagerTest : public ::testing::Test {
 protected:
  // A manager on a fake backend; `seed` runs before construction (firewall state at start).
  std::unique_ptr<Manager> make(std::function<void(FakeBackend&)> seed = nullptr) {
    auto b = std::make_unique<FakeBackend>(clock_);
    backend_ = b.get();
    if (seed) seed(*b);
    auto m = Manager::New(24h, std::move(b), Cache::NewCacheWithPath("", {&clock_, 1h}));
    backend_->clearCalls();
    return m;
  }
  ManualClock clock_;
  FakeBackend* backend_ = nullptr;
};

TEST_F(ManagerTest, LoopbackNeverReachesTheBackend) {
  auto m = make();
  for (const char* ip : {"127.0.0.1", "127.5.5.5", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(m->Ban(ip, "attack"));
    EXPECT_TRUE(m->BanWithDuration(ip, 1h, "attack"));
    EXPECT_FALSE(m->IsBanned(ip));
  }
  const std::vector<std::string> batch = {"127.0.0.1", "::1"};
  for (const auto& s : m->BanManyWithDuration(batch, 1h, "feed")) EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_EQ(m->BannedCount(), 0);
}

TEST_F(ManagerTest, AddressesNoAttackerHoldsAreNeverBanned) {
  auto m = make();
  struct Case {
    std::string IP;
    std::string Why;  // empty: banned
  } cases[] = {
      {"0.0.0.0", "unspecified address"},
      {"::", "unspecified address"},
      {"::ffff:0.0.0.0", "unspecified address"},
      {"255.255.255.255", "broadcast address"},
      {"224.0.0.1", "multicast address"},
      {"239.255.255.250", "multicast address"},
      {"::ffff:224.0.0.251", "multicast address"},
      {"ff02::1", "multicast address"},
      {"FF05::1:3", "multicast address"},
      {"127.0.0.1", "loopback address"},
      {"223.255.255.255", ""},
      {"240.0.0.1", ""},
      {"255.255.255.254", ""},
      {"fe00::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.IP);
    EXPECT_EQ(m->WhyProtected(c.IP), c.Why);
    backend_->clearCalls();
    EXPECT_TRUE(m->Ban(c.IP, "fleet"));
    const std::vector<std::string> one = {c.IP};
    EXPECT_TRUE(m->BanManyWithDuration(one, 1h, "feed")[0].has_value());
    EXPECT_EQ(m->IsBanned(c.IP), c.Why.empty());
    EXPECT_EQ(backend_->countCalls("Ban "), c.Why.empty() ? 1u : 0u);
  }
}

// The backend keys bans by address; so do the cache and the manager, whatever the spelling.
TEST_F(ManagerTest, BansAreKeyedByTheCanonicalAddress) {
  auto m = make();
  ASSERT_TRUE(m->BanWithDuration("2001:DB8::BAD", 1h, "fleet"));
  EXPECT_EQ(backend_->countCalls("Ban 2001:db8::bad "), 1u);
  EXPECT_TRUE(m->IsBanned("2001:db8::bad"));
  EXPECT_TRUE(m->IsBanned("2001:db8:0::BAD"));
  ASSERT_TRUE(m->Unban("2001:db8::bad"));
  EXPECT_FALSE(m->IsBanned("2001:DB8::BAD"));
  EXPECT_EQ(m->BannedCount(), 0);
  // Banned again after the unban: the firewall is asked again.
  ASSERT_TRUE(m->BanWithDuration("2001:DB8::BAD", 1h, "fleet"));
  EXPECT_EQ(backend_->countCalls("Ban 2001:db8::bad "), 2u);
  EXPECT_TRUE(backend_->IsBanned("2001:db8::bad").value_or(false));

  // An IPv4-mapped spelling is the IPv4 address; a batch spelling one address twice bans once.
  const std::vector<std::string> batch = {"::ffff:203.0.113.77", "203.0.113.77"};
  for (const auto& st : m->BanManyWithDuration(batch, 1h, "feed")) EXPECT_TRUE(st.has_value());
  EXPECT_EQ(backend_->countCalls("Ban 203.0.113.77 "), 1u);
  EXPECT_TRUE(m->IsBanned("203.0.113.77"));
  ASSERT_EQ(m->ListBannedFromBackendWithInfo().value_or(std::vector<BanEntry>{}).size(), 2u);
  backend_->clearCalls();
  // Unbanned under the other spelling: the cache entry goes, and the backend is asked to lift
  // both texts (a rule made under the other spelling goes too).
  ASSERT_TRUE(m->Unban("::ffff:203.0.113.77"));
  EXPECT_FALSE(m->IsBanned("203.0.113.77"));
  EXPECT_EQ(backend_->countCalls("Unban 203.0.113.77"), 1u);
  EXPECT_EQ(backend_->countCalls("Unban ::ffff:203.0.113.77"), 1u);
}

TEST_F(ManagerTest, ProtectedAddressesNeverReachTheBackend) {
  auto m = make();
  ProtectedIPsOptions opts;
  opts.FallbackIPs = std::vector<std::string>{"192.0.2.250"};
  ProtectedIPs protectedSet("", opts);
  protectedSet.Update({"203.0.113.5"});
  m->SetProtectedIPs(&protectedSet);
  for (const char* ip : {"203.0.113.5", "192.0.2.250"}) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(m->Ban(ip, "attack"));
    EXPECT_FALSE(m->IsBanned(ip));
  }
  const std::vector<std::string> batch = {"203.0.113.5", "198.51.100.1"};
  auto results = m->BanManyWithDuration(batch, 1h, "feed");
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(backend_->batches(), (std::vector<std::vector<std::string>>{{"198.51.100.1"}}));
  EXPECT_EQ(backend_->countCalls("Ban 203.0.113.5"), 0u);
  // Protection is by address: another spelling of a protected address is protected too.
  backend_->clearCalls();
  EXPECT_TRUE(m->Ban("::ffff:203.0.113.5", "attack"));
  EXPECT_TRUE(m->Ban("::ffff:192.0.2.250", "attack"));
  EXPECT_EQ(backend_->countCalls("Ban "), 0u);

  // A cached ban of an address that became protected is dropped; its rule stays.
  m->cache().AddWithReason("192.0.2.250", 1h, "before the set was known");
  backend_->Seed("192.0.2.250", 1h);
  backend_->clearCalls();
  EXPECT_EQ(m->RestoreBans(), 0);
  EXPECT_FALSE(m->cache().GetEntry("192.0.2.250").has_value());
  EXPECT_EQ(backend_->countCalls("Unban"), 0u);
  EXPECT_EQ(backend_->countCalls("Ban "), 0u);
  m->SetProtectedIPs(nullptr);
  EXPECT_TRUE(m->Ban("203.0.113.5", "attack"));
  EXPECT_TRUE(m->IsBanned("203.0.113.5"));
}

TEST_F(ManagerTest, BanRecordsOnceAndKeepsTheFirstEntry) {
  auto m = make();
  ASSERT_TRUE(m->Ban("198.51.100.9", "first"));
  const BanEntry first = *m->cache().GetEntry("198.51.100.9");
  EXPECT_EQ(first.ExpiresAt, clock_() + 24h);
  clock_.Advance(1min);
  ASSERT_TRUE(m->BanWithDuration("198.51.100.9", 48h, "second"));
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{"Ban 198.51.100.9 first"});
  EXPECT_EQ(*m->cache().GetEntry("198.51.100.9"), first);
  EXPECT_TRUE(m->IsBanned("198.51.100.9"));
  EXPECT_EQ(m->BannedCount(), 1);
}

TEST_F(ManagerTest, BackendErrorIsReturnedUnchangedAndNothingCached) {
  auto m = make();
  backend_->BanError = core::Error("failed to add firewall rule: exit status 1");
  auto s = m->Ban("198.51.100.9", "r");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "failed to add firewall rule: exit status 1");
  EXPECT_FALSE(m->IsBanned("198.51.100.9"));
  backend_->BanError.reset();
  // An invalid address is refused by the backend; the manager passes that on.
  auto bad = m->Ban("not-an-address", "r");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid IP address: not-an-address");
  EXPECT_EQ(m->BannedCount(), 0);
}

TEST_F(ManagerTest, ExpiredBanIsAbsentAndBanningAgainCallsTheBackend) {
  auto m = make();
  ASSERT_TRUE(m->BanWithDuration("203.0.113.5", 10min, "r"));
  clock_.Advance(10min);
  EXPECT_FALSE(m->IsBanned("203.0.113.5"));
  ASSERT_TRUE(m->Ban("203.0.113.5", "again"));
  EXPECT_EQ(backend_->countCalls("Ban 203.0.113.5"), 2u);
  EXPECT_EQ(m->cache().GetEntry("203.0.113.5")->Reason, "again");
}

TEST_F(ManagerTest, Unban) {
  auto m = make();
  ASSERT_TRUE(m->Ban("192.0.2.1", "r"));
  ASSERT_TRUE(m->Ban("192.0.2.2", "r"));
  // Never banned: the backend is still asked; the cache is unchanged.
  ASSERT_TRUE(m->Unban("192.0.2.99"));
  EXPECT_EQ(backend_->countCalls("Unban 192.0.2.99"), 1u);
  EXPECT_EQ(m->BannedCount(), 2);
  ASSERT_TRUE(m->Unban("192.0.2.1"));
  EXPECT_FALSE(m->IsBanned("192.0.2.1"));
  backend_->UnbanError = core::Error("boom");
  EXPECT_FALSE(m->Unban("192.0.2.2").has_value());
  EXPECT_TRUE(m->IsBanned("192.0.2.2"));  // a failed unban leaves the cache alone
  // No protection check on unban: loopback reaches the backend.
  backend_->UnbanError.reset();
  ASSERT_TRUE(m->Unban("127.0.0.1"));
  EXPECT_EQ(backend_->countCalls("Unban 127.0.0.1"), 1u);
}

TEST_F(ManagerTest, ClearAll) {
  auto m = make();
  ASSERT_TRUE(m->Ban("192.0.2.1", "r"));
  ASSERT_TRUE(m->Ban("192.0.2.2", "r"));
  ASSERT_TRUE(m->Ban("192.0.2.3", "r"));
  m->cache().AddWithReason("192.0.2.50", 1h, "cache only");

  backend_->ListError = core::Error("failed to list firewall rules: exit status 1");
  auto failed = m->ClearAll();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "failed to list firewall rules: exit status 1");
  EXPECT_EQ(backend_->countCalls("Unban"), 0u);
  EXPECT_EQ(m->BannedCount(), 4);

  backend_->ListError.reset();
  backend_->UnbanError = core::Error("nope");
  backend_->UnbanFailsFor = "192.0.2.2";
  auto n = m->ClearAll();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);  // the failed unban is skipped
  EXPECT_FALSE(m->IsBanned("192.0.2.1"));
  EXPECT_TRUE(m->IsBanned("192.0.2.2"));
  EXPECT_TRUE(m->IsBanned("192.0.2.50"));  // the backend did not list it
}

TEST_F(ManagerTest, ListBannedFromBackendWithInfo) {
  auto m = make();
  ASSERT_TRUE(m->Ban("198.51.100.1", "honeypot port 22"));
  backend_->ExtraListed = {"198.51.100.2"};
  auto list = m->ListBannedFromBackendWithInfo();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], *m->cache().GetEntry("198.51.100.1"));
  const BanEntry& unknown = (*list)[1];
  EXPECT_EQ(unknown.IP, "198.51.100.2");
  EXPECT_EQ(unknown.Reason, "Mirelock honeypot");
  EXPECT_EQ(unknown.BannedAt, clock_());
  EXPECT_EQ(unknown.ExpiresAt, clock_() + std::chrono::hours(365 * 24));

  backend_->ListError = core::Error("down");
  EXPECT_FALSE(m->ListBannedFromBackendWithInfo().has_value());
  EXPECT_FALSE(m->ListBanned().has_value());
}

TEST_F(ManagerTest, StartImportsFirewallBansAndRemovesLoopbackOnes) {
  auto m = make([](FakeBackend& b) {
    b.Seed("198.51.100.7", 1h);
    b.Seed("127.0.0.1", 1h);
    b.Seed("::1", 1h);
  });
  EXPECT_TRUE(m->IsBanned("198.51.100.7"));
  EXPECT_EQ(m->cache().GetEntry("198.51.100.7")->Reason, "Server rule");
  EXPECT_EQ(m->cache().GetEntry("198.51.100.7")->ExpiresAt, clock_() + 24h);
  EXPECT_EQ(m->BannedCount(), 1);
  auto left = m->ListBanned();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, std::vector<std::string>{"198.51.100.7"});
}

TEST_F(ManagerTest, StartKeepsActiveCacheEntriesAndSurvivesListFailure) {
  auto cache = Cache::NewCacheWithPath("", {&clock_, 1h});
  cache->AddWithReason("198.51.100.7", 2h, "cached reason");
  auto b = std::make_unique<FakeBackend>(clock_);
  b->Seed("198.51.100.7", 1h);
  auto m = Manager::New(24h, std::move(b), std::move(cache));
  EXPECT_EQ(m->cache().GetEntry("198.51.100.7")->Reason, "cached reason");

  auto failing = std::make_unique<FakeBackend>(clock_);
  failing->ListError = core::Error("no firewall");
  auto m2 = Manager::New(24h, std::move(failing), Cache::NewCacheWithPath("", {&clock_, 1h}));
  EXPECT_EQ(m2->BannedCount(), 0);
}

TEST_F(ManagerTest, RestoreBans) {
  auto m = make();
  m->cache().AddWithReason("192.0.2.1", 2h, "missing rule");
  m->cache().AddWithReason("192.0.2.2", 2h, "rule present");
  m->cache().AddWithReason("192.0.2.3", 1min, "expired");
  m->cache().AddWithReason("::1", 2h, "loopback");
  backend_->Seed("192.0.2.2", 2h);
  clock_.Advance(2min);
  EXPECT_EQ(m->RestoreBans(), 1);
  EXPECT_EQ(backend_->countCalls("Ban "), 1u);
  EXPECT_EQ(backend_->countCalls("Ban 192.0.2.1 missing rule"), 1u);
  EXPECT_FALSE(m->cache().GetEntry("::1").has_value());  // protected: dropped from the cache

  // An IsBanned error counts as "not banned".
  backend_->clearCalls();
  backend_->IsBannedError = core::Error("cannot tell");
  EXPECT_EQ(m->RestoreBans(), 2);
}

TEST_F(ManagerTest, SimultaneousBansOfOneAddressMakeOneRule) {
  auto m = make();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) EXPECT_TRUE(m->Ban("203.0.113.77", "attack"));
    });
  }
  threads.clear();
  EXPECT_EQ(backend_->countCalls("Ban 203.0.113.77"), 1u);
  EXPECT_EQ(m->BannedCount(), 1);
}

// Holds the backend's first BanMany until Release (or destruction, so that a failed assertion
// never leaves the batch's thread waiting). The state lives as long as the backend's hook, so
// the batch's thread may still be leaving the hook when the gate is gone.
class BatchGate {
 public:
  explicit BatchGate(FakeBackend& b) : state_(std::make_shared<State>()) {
    b.BeforeBanMany = [state = state_] {
      std::unique_lock lock(state->Mu);
      if (state->Entered) return;
      state->Entered = true;
      state->Cv.notify_all();
      state->Cv.wait(lock, [&] { return state->Released; });
    };
  }
  ~BatchGate() { Release(); }
  void WaitEntered() {
    std::unique_lock lock(state_->Mu);
    state_->Cv.wait(lock, [&] { return state_->Entered; });
  }
  void Release() {
    std::lock_guard lock(state_->Mu);
    state_->Released = true;
    state_->Cv.notify_all();
  }

 private:
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Entered = false;   // guarded by Mu
    bool Released = false;  // guarded by Mu
  };
  std::shared_ptr<State> state_;
};

// While a batch is in the firewall, readers and bans of other addresses go ahead; a ban of an
// address in the batch waits for it and, when the batch banned it, makes no second rule.
TEST_F(ManagerTest, BatchInTheFirewallBlocksNeitherReadersNorOtherAddresses) {
  auto m = make();
  ASSERT_TRUE(m->Ban("192.0.2.1", "earlier"));
  const std::vector<std::string> batch = {"198.51.100.1", "198.51.100.2"};
  std::future<std::vector<core::Status>> batchDone;
  std::future<core::Status> again;
  {
    BatchGate gate(*backend_);
    batchDone =
        std::async(std::launch::async, [&] { return m->BanManyWithDuration(batch, 1h, "feed"); });
    gate.WaitEntered();
    auto read = std::async(std::launch::async, [&] {
      return m->IsBanned("192.0.2.1") && !m->IsBanned("198.51.100.1");
    });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "IsBanned waited for the batch";
    EXPECT_TRUE(read.get());
    auto other = std::async(std::launch::async, [&] { return m->Ban("203.0.113.9", "attack"); });
    ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "a ban waited for the batch";
    EXPECT_TRUE(other.get());

    again = std::async(std::launch::async, [&] { return m->Ban("198.51.100.2", "attack"); });
    // Cannot finish before the batch has: it needs the batch's outcome.
    EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(backend_->countCalls("Ban 198.51.100.2"), 0u);
  }
  for (const auto& s : batchDone.get()) EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(again.get().has_value());
  EXPECT_EQ(backend_->countCalls("Ban 198.51.100.2"), 1u);
  EXPECT_EQ(m->cache().GetEntry("198.51.100.2")->Reason, "feed");
  EXPECT_TRUE(m->IsBanned("203.0.113.9"));
}

// When the first of two simultaneous bans fails, the second makes its own attempt rather than
// report the first one's failure or a success nobody achieved.
TEST_F(ManagerTest, BanWaitingForAFailedBatchTriesItself) {
  auto m = make();
  const std::vector<std::string> batch = {"198.51.100.3"};
  std::future<std::vector<core::Status>> batchDone;
  std::future<core::Status> again;
  {
    BatchGate gate(*backend_);
    backend_->FailingBans = 1;
    batchDone =
        std::async(std::launch::async, [&] { return m->BanManyWithDuration(batch, 1h, "feed"); });
    gate.WaitEntered();
    again = std::async(std::launch::async, [&] { return m->Ban("198.51.100.3", "attack"); });
    EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
  }
  const auto results = batchDone.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].has_value());
  EXPECT_TRUE(again.get().has_value());
  EXPECT_EQ(backend_->countCalls("Ban 198.51.100.3"), 2u);
  EXPECT_EQ(m->cache().GetEntry("198.51.100.3")->Reason, "attack");
}

// An unban and a restore of one address are serialised with its bans: whatever the order,
// the cache and the firewall agree at the end.
TEST_F(ManagerTest, UnbanRestoreAndBanOfOneAddressAgree) {
  auto m = make();
  constexpr int kRounds = 200;
  const std::string ip = "198.51.100.44";
  std::jthread banner([&] {
    for (int i = 0; i < kRounds; ++i) (void)m->Ban(ip, "attack");
  });
  std::jthread unbanner([&] {
    for (int i = 0; i < kRounds; ++i) (void)m->Unban(ip);
  });
  std::jthread restorer([&] {
    for (int i = 0; i < kRounds; ++i) (void)m->RestoreBans();
  });
  banner.join();
  unbanner.join();
  restorer.join();
  auto fw = backend_->IsBanned(ip);
  ASSERT_TRUE(fw.has_value());
  EXPECT_EQ(*fw, m->IsBanned(ip));
}

TEST_F(ManagerTest, BanManyAppliesTheSameRulesPerAddress) {
  auto m = make();
  ASSERT_TRUE(m->BanWithDuration("198.51.100.1", 1h, "earlier"));
  backend_->clearCalls();
  const std::vector<std::string> ips = {"198.51.100.1",  // already banned
                                        "127.0.0.1",     // loopback
                                        "198.51.100.2", "2001:db8::2",
                                        "198.51.100.2",  // repeated
                                        "garbage"};
  auto results = m->BanManyWithDuration(ips, DurationThreatFeed, "threat feed");
  ASSERT_EQ(results.size(), ips.size());
  EXPECT_TRUE(results[0] && results[1] && results[2] && results[3] && results[4]);
  ASSERT_FALSE(results[5].has_value());
  EXPECT_EQ(results[5].error().text(), "invalid IP address: garbage");
  // One batch for the addresses that need the firewall.
  ASSERT_EQ(backend_->batches().size(), 1u);
  EXPECT_EQ(backend_->batches()[0],
            (std::vector<std::string>{"198.51.100.2", "2001:db8::2", "garbage"}));
  EXPECT_EQ(m->cache().GetEntry("198.51.100.1")->Reason, "earlier");
  EXPECT_EQ(m->cache().GetEntry("2001:db8::2")->ExpiresAt, clock_() + DurationThreatFeed);
  EXPECT_FALSE(m->IsBanned("garbage"));
  EXPECT_EQ(m->BannedCount(), 3);

  // A failing backend fails every address that reached it, and caches none of them.
  backend_->BanError = core::Error("firewall down");
  const std::vector<std::string> more = {"203.0.113.1", "203.0.113.1", "198.51.100.2"};
  results = m->BanManyWithDuration(more, 1h, "fleet");
  ASSERT_FALSE(results[0].has_value());
  ASSERT_FALSE(results[1].has_value());  // the repeat shares the first outcome
  EXPECT_EQ(results[1].error().text(), "firewall down");
  EXPECT_TRUE(results[2].has_value());
  EXPECT_FALSE(m->IsBanned("203.0.113.1"));
  EXPECT_TRUE(m->BanManyWithDuration({}, 1h, "empty").empty());
}

// Per-address reasons: one batch, each address cached with its own reason, the same skips.
TEST_F(ManagerTest, BanManyWithReasonsKeepsEachReason) {
  auto m = make();
  ASSERT_TRUE(m->BanWithDuration("198.51.100.1", 1h, "earlier"));
  backend_->clearCalls();
  const std::vector<std::string> ips = {"198.51.100.1", "127.0.0.1",    "198.51.100.2",
                                        "198.51.100.3", "198.51.100.2", "garbage"};
  const std::vector<std::string> reasons = {"a", "b", "c", "d", "e", "f"};
  auto results = m->BanManyWithReasons(ips, DurationThreatFeed, reasons);
  ASSERT_EQ(results.size(), ips.size());
  EXPECT_TRUE(results[0] && results[1] && results[2] && results[3] && results[4]);
  EXPECT_FALSE(results[5].has_value());
  ASSERT_EQ(backend_->batches().size(), 1u);
  EXPECT_EQ(backend_->batches()[0],
            (std::vector<std::string>{"198.51.100.2", "198.51.100.3", "garbage"}));
  EXPECT_EQ(m->cache().GetEntry("198.51.100.1")->Reason, "earlier");
  EXPECT_EQ(m->cache().GetEntry("198.51.100.2")->Reason, "c");  // the first occurrence's
  EXPECT_EQ(m->cache().GetEntry("198.51.100.3")->Reason, "d");
  EXPECT_EQ(m->BannedCount(), 3);

  const std::vector<std::string> two = {"203.0.113.1", "203.0.113.2"};
  const std::vector<std::string> one = {"x"};
  for (const auto& s : m->BanManyWithReasons(two, 1h, one)) EXPECT_FALSE(s.has_value());
  EXPECT_FALSE(m->IsBanned("203.0.113.1"));
}

// A list's plan: one batch per distinct duration, a respelled repeat banned once under its first
// entry's duration and reason, counted once; failures come back per entry, in list order.
TEST_F(ManagerTest, BanPlannedBatchesByDurationAndCountsEachAddressOnce) {
  auto m = make();
  BanPlan plan;
  plan.Add("2001:DB8::1", 1h, "first");
  plan.Add("198.51.100.2", 2h, "second");
  plan.Add("garbage", 2h, "bad");
  plan.Add("2001:db8:0::1", 3h, "repeat");  // the same address as the first entry
  ASSERT_EQ(plan.entries().size(), 4u);
  EXPECT_EQ(plan.entries()[3].IP, "2001:db8::1");
  EXPECT_EQ(plan.entries()[3].Duration, 1h);

  const PlanOutcome out = m->BanPlanned(plan);
  EXPECT_EQ(out.Applied, 2);
  ASSERT_EQ(out.Failures.size(), 1u);
  EXPECT_EQ(out.Failures[0].first, "garbage");
  EXPECT_EQ(out.Failures[0].second.text(), "invalid IP address: garbage");
  auto batches = backend_->batches();
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches,
            (std::vector<std::vector<std::string>>{{"198.51.100.2", "garbage"}, {"2001:db8::1"}}));
  EXPECT_EQ(m->cache().GetEntry("2001:db8::1")->Reason, "first");
  EXPECT_EQ(m->cache().GetEntry("2001:db8::1")->ExpiresAt, clock_() + 1h);
  EXPECT_EQ(m->cache().GetEntry("198.51.100.2")->ExpiresAt, clock_() + 2h);

  // A failing firewall fails every entry, in order, and counts none.
  backend_->BanError = core::Error("firewall down");
  BanPlan failing;
  failing.Add("203.0.113.9", 1h, "a");
  failing.Add("203.0.113.8", 2h, "b");
  const PlanOutcome none = m->BanPlanned(failing);
  EXPECT_EQ(none.Applied, 0);
  ASSERT_EQ(none.Failures.size(), 2u);
  EXPECT_EQ(none.Failures[0].first, "203.0.113.9");
  EXPECT_EQ(none.Failures[1].first, "203.0.113.8");
  EXPECT_EQ(none.Failures[1].second.text(), "firewall down");
  EXPECT_EQ(m->BanPlanned(BanPlan()).Applied, 0);
}

TEST_F(ManagerTest, BackendName) {
  EXPECT_EQ(make()->BackendName(), "fake");
  auto m = Manager::NewManagerWithBackend(24h, "none");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->BackendName(), "none");
  auto bad = Manager::NewManagerWithBackend(24h, "pf");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("unknown ban backend \"pf\""), std::string::npos);
}

}  // namespace
}  // namespace mirelock::ban
