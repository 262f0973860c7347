#include "firewall/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelock::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A firewall technology that writes down each change it is asked for; applyRule fails with
// `failApply` while that is set.
class LoggingBackend final : public RecordingBackend {
 public:
  core::Result<int> DeduplicateRules() override { return 0; }
  core::Status Init() override { return {}; }

  std::vector<std::string> log;
  std::optional<core::Error> failApply;

 protected:
  core::Status applyRule(const Rule& rule) override {
    if (auto s = ValidateRule(rule); !s) return s;
    log.push_back("apply " + rule.ID + " " + rule.Action);
    if (failApply) return core::Fail(*failApply);
    return {};
  }
  void removeEntries(const std::string& ruleID) override { log.push_back("remove " + ruleID); }
  void removeAllEntries() override {
    std::string ids;
    for (const auto& [id, rule] : recorded()) ids += " " + id;
    log.push_back("remove all" + ids);
  }
};

Rule rule(std::string id, std::string action = "block") {
  Rule r;
  r.ID = std::move(id);
  r.Action = std::move(action);
  r.Protocol = "tcp";
  r.SourceIP = "198.51.100.0/24";
  r.LocalPort = 3389;
  return r;
}

std::vector<std::string> ids(Backend& b) {
  auto rules = b.ListRules();
  EXPECT_TRUE(rules.has_value());
  std::vector<std::string> out;
  if (rules) {
    for (const auto& r : *rules) out.push_back(r.ID);
  }
  return out;
}

TEST(RecordingBackendTest, ListsWhatWasAppliedAndNotWhatFailed) {
  LoggingBackend b;
  ASSERT_TRUE(b.AddRule(rule("r1")));
  ASSERT_TRUE(b.AddRule(rule("r2", "allow")));
  // The same ID again replaces the record instead of adding a second one.
  ASSERT_TRUE(b.AddRule(rule("r1", "allow")));

  b.failApply = core::Error("netsh: access denied");
  auto failed = b.AddRule(rule("r3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "netsh: access denied");
  auto invalid = b.AddRule(rule("r4", "drop"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(core::Is(invalid.error(), ErrInvalidRule()));

  EXPECT_THAT(ids(b), UnorderedElementsAre("r1", "r2"));
  auto rules = b.ListRules();
  ASSERT_TRUE(rules);
  for (const auto& r : *rules) {
    if (r.ID == "r1") {
      EXPECT_EQ(r, rule("r1", "allow"));
    }
  }
  EXPECT_THAT(b.log,
              ElementsAre("apply r1 block", "apply r2 allow", "apply r1 allow", "apply r3 block"));
}

TEST(RecordingBackendTest, RemoveRefusesABadIdAndForgetsAGoodOne) {
  LoggingBackend b;
  ASSERT_TRUE(b.AddRule(rule("r1")));
  for (const std::string bad : {"", "r1; drop", "r 1", "r1\n"}) {
    SCOPED_TRACE(bad);
    auto st = b.RemoveRule(bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrInvalidRule()));
  }
  // A rule this process never added may still have entries from an earlier run.
  EXPECT_TRUE(b.RemoveRule("gone"));
  EXPECT_TRUE(b.RemoveRule("r1"));
  EXPECT_THAT(ids(b), IsEmpty());
  EXPECT_THAT(b.log, ElementsAre("apply r1 block", "remove gone", "remove r1"));
}

TEST(RecordingBackendTest, UpdateKeepsTheOldRuleUnlessTheNewOneIsValid) {
  LoggingBackend b;
  ASSERT_TRUE(b.AddRule(rule("r1")));

  auto invalid = b.UpdateRule(rule("r1", "drop"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(core::Is(invalid.error(), ErrInvalidRule()));
  EXPECT_THAT(ids(b), ElementsAre("r1"));
  EXPECT_THAT(b.log, ElementsAre("apply r1 block"));

  ASSERT_TRUE(b.UpdateRule(rule("r1", "allow")));
  EXPECT_THAT(b.log, ElementsAre("apply r1 block", "remove r1", "apply r1 allow"));

  // A valid replacement that the firewall refuses: the old entries are gone, and so is the
  // record, so that the list shows what the firewall holds.
  b.failApply = core::Error("refused");
  auto failed = b.UpdateRule(rule("r1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "refused");
  EXPECT_THAT(ids(b), IsEmpty());
}

TEST(RecordingBackendTest, CleanupRemovesEveryRecordedRuleOnce) {
  LoggingBackend b;
  ASSERT_TRUE(b.AddRule(rule("r1")));
  ASSERT_TRUE(b.AddRule(rule("r2")));
  ASSERT_TRUE(b.Cleanup());
  EXPECT_THAT(ids(b), IsEmpty());
  ASSERT_EQ(b.log.size(), 3u);
  EXPECT_THAT(b.log[2], ::testing::AnyOf("remove all r1 r2", "remove all r2 r1"));
  // Nothing recorded any more: a second clean-up has no rule to name.
  ASSERT_TRUE(b.Cleanup());
  EXPECT_EQ(b.log.back(), "remove all");
}

}  // namespace
}  // namespace mirelock::firewall
