/*
 * Manager is checked here over a fake backend that logs each call it receives and fails on demand.
 * The fake's State lives on the test's stack while Manager owns the backend, so a test can flip
 * failure flags between calls and read the call log afterwards. One test traces when Init runs:
 * only before the first add, again after a failed Init, and never for an update. The other checks
 * that the manager's record of rules changes only when the backend call succeeds.
 */
#include "firewall/manager.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirelock::firewall {
namespace {

// Records calls and fails where told to.
class FakeBackend final : public Backend {
 public:
  // Held by pointer so the test keeps reading and changing it after the backend itself has moved
  // into the Manager.
  struct State {
    std::vector<std::string> Calls;
    int InitFailures = 0;  // Init fails this many times
    // Makes UpdateRule fail as well, so a single flag breaks both kinds of change.
    bool AddFails = false;
  };
  explicit FakeBackend(State* st) : st_(st) {}

  core::Status AddRule(const Rule& rule) override {
    st_->Calls.push_back("add " + rule.ID);
    if (st_->AddFails) return core::Fail("add failed");
    return {};
  }
  core::Status Cleanup() override { return {}; }
  // The fixed count of 3 lets a test see that the manager hands the backend's number back
  // unchanged.
  core::Result<int> DeduplicateRules() override {
    st_->Calls.push_back("dedup");
    return 3;
  }
  core::Status Init() override {
    st_->Calls.push_back("init");
    if (st_->InitFailures > 0) {
      st_->InitFailures--;
      return core::Fail("no firewall");
    }
    return {};
  }
  core::Result<std::vector<Rule>> ListRules() override { return std::vector<Rule>{}; }
  core::Status RemoveRule(const std::string& id) override {
    st_->Calls.push_back("remove " + id);
    return {};
  }
  core::Status UpdateRule(const Rule& rule) override {
    st_->Calls.push_back("update " + rule.ID);
    if (st_->AddFails) return core::Fail("add failed");
    return {};
  }

 private:
  State* st_;
};

Rule withID(std::string id) {
  Rule r;
  r.ID = std::move(id);
  r.Action = "allow";
  return r;
}

TEST(ManagerTest, InitOnceOnFirstAddAndRetriedAfterFailure) {
  FakeBackend::State st;
  st.InitFailures = 1;
  Manager m(std::make_unique<FakeBackend>(&st));
  ASSERT_TRUE(m.UpdateRule(withID("u")));  // update never initialises
  auto s = m.AddRule(withID("a"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no firewall");
  ASSERT_TRUE(m.AddRule(withID("a")));
  ASSERT_TRUE(m.AddRule(withID("b")));
  // Trace: update u sends no init; the first add calls init, which fails (InitFailures drops from
  // 1 to 0), so "add a" is never sent; the second add retries init, which succeeds, and sends "add
  // a"; the third add sends only "add b".
  EXPECT_EQ(st.Calls, (std::vector<std::string>{"update u", "init", "init", "add a", "add b"}));
}

TEST(ManagerTest, RecordsFollowSuccessfulChangesOnly) {
  FakeBackend::State st;
  Manager m(std::make_unique<FakeBackend>(&st));
  ASSERT_TRUE(m.AddRule(withID("a")));
  st.AddFails = true;
  EXPECT_FALSE(m.AddRule(withID("b")));
  EXPECT_FALSE(m.UpdateRule(withID("c")));
  st.AddFails = false;
  ASSERT_TRUE(m.UpdateRule(withID("d")));
  ASSERT_TRUE(m.RemoveRule("a"));
  // Removing an ID that was never added still succeeds.
  ASSERT_TRUE(m.RemoveRule("never-added"));
  auto rules = m.GetRules();
  // Only d is left: a was removed, and b and c failed, so neither was recorded.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].ID, "d");
  auto n = m.DeduplicateRules();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
}

}  // namespace
}  // namespace mirelock::firewall
