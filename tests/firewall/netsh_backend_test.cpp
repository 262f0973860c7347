/*
 * NetshBackend is checked here under a Manager, with a fake runner that records each command's
 * executable and arguments and answers with scripted replies. The checks cover exact argument
 * vectors, rules refused before any command runs, failure text, and the difference between the
 * manager's record of a rule and the backend's own record. Pointers to the runner and backend are
 * kept so a test can script replies and ask the backend directly.
 */
#include "firewall/netsh_backend.h"

#include <gtest/gtest.h>

#include "firewall/manager.h"
#include "support/fake_runner.h"

namespace mirelock::firewall {
namespace {

using mirelock::testing::FakeRunner;
using Args = std::vector<std::string>;
using Reply = FakeRunner::Reply;

// The add command for r1(). Index 6 holds the action, and the last entry is the description, which
// defaults to "Mirelock managed rule" when the comment is empty.
const Args kAddR1 = {"advfirewall",
                     "firewall",
                     "add",
                     "rule",
                     "name=Mirelock-r1",
                     "dir=in",
                     "action=block",
                     "protocol=tcp",
                     "remoteip=198.51.100.0/24",
                     "localport=3389",
                     "description=Mirelock managed rule"};
const Args kDeleteR1 = {"advfirewall", "firewall", "delete", "rule", "name=Mirelock-r1"};

Rule r1() {
  Rule r;
  r.ID = "r1";
  r.Action = "block";
  r.Protocol = "tcp";
  r.SourceIP = "198.51.100.0/24";
  r.LocalPort = 3389;
  r.Source = "manual";
  return r;
}

// A manager over a netsh backend whose commands go to a fake runner.
class NetshTest : public ::testing::Test {
 protected:
  // The raw pointers are taken before ownership moves. They stay valid because manager_ owns the
  // backend, which owns the runner, for the fixture's lifetime.
  NetshTest() {
    auto runner = std::make_unique<FakeRunner>();
    runner_ = runner.get();
    auto backend = std::make_unique<NetshBackend>(std::move(runner));
    backend_ = backend.get();
    manager_ = std::make_unique<Manager>(std::move(backend));
  }

  // Also checks that every recorded call ran netsh.
  std::vector<Args> argv() const {
    std::vector<Args> out;
    for (const auto& c : runner_->calls()) {
      EXPECT_EQ(c.Executable, "netsh");
      out.push_back(c.Args);
    }
    return out;
  }

  FakeRunner* runner_;
  NetshBackend* backend_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(NetshTest, AddRunsOneCommandAndRecordsTheRule) {
  ASSERT_TRUE(manager_->AddRule(r1()));
  EXPECT_EQ(argv(), std::vector<Args>{kAddR1});
  EXPECT_EQ(manager_->GetRules(), std::vector<Rule>{r1()});
  EXPECT_EQ(backend_->ListRules().value(), std::vector<Rule>{r1()});
}

TEST_F(NetshTest, InvalidRuleRunsNothing) {
  // Unary + turns each capture-free lambda into a plain function pointer, so the initializer list
  // has one element type.
  for (auto change : {+[](Rule& r) { r.Action = "Allow"; }, +[](Rule& r) { r.Action = "deny"; },
                      +[](Rule& r) { r.SourceIP = "198.51.100.7 dir=out"; },
                      +[](Rule& r) { r.ID = "r1 name=x"; }}) {
    Rule r = r1();
    change(r);
    auto s = manager_->AddRule(r);
    ASSERT_FALSE(s);
    // Every rejected field gives the same text, with no detail.
    EXPECT_EQ(s.error().text(), "invalid rule configuration");
    s = manager_->UpdateRule(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "invalid rule configuration");
  }
  auto s = manager_->RemoveRule("r1 && del");
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrInvalidRule()));
  // None of these reached the runner.
  EXPECT_EQ(runner_->callCount(), 0u);
  EXPECT_TRUE(manager_->GetRules().empty());
}

TEST_F(NetshTest, AddFailureIsReportedAndNotRecorded) {
  struct Case {
    firewall::Reply Reply;
    const char* Want;
  } cases[] = {
      {Reply::Exit(1, "The requested operation requires elevation."),
       "failed to add rule r1: exit status 1"},
      {Reply::CannotStart("failed to start netsh: No such file or directory"),
       "failed to add rule r1: failed to start netsh: No such file or directory"},
  };
  for (const auto& c : cases) {
    // A nonzero exit and a runner that cannot start both fail the add. The message is "failed to
    // add rule r1:" followed by the runner's error; the netsh output text is not included.
    runner_->Push(c.Reply);
    auto s = manager_->AddRule(r1());
    ASSERT_FALSE(s) << c.Want;
    EXPECT_EQ(s.error().text(), c.Want);
    EXPECT_TRUE(manager_->GetRules().empty());
    EXPECT_TRUE(backend_->ListRules().value().empty());
  }
}

TEST_F(NetshTest, AddingAKnownIdReplacesTheFirewallRuleButKeepsTheRecord) {
  ASSERT_TRUE(manager_->AddRule(r1()));
  Rule changed = r1();
  changed.Action = "allow";
  changed.Comment = "now allowed";
  ASSERT_TRUE(manager_->AddRule(changed));
  Args addChanged = kAddR1;
  addChanged[6] = "action=allow";
  addChanged.back() = "description=now allowed";
  // Trace: the second add with a known ID runs delete and then add with the new fields. The
  // manager still holds the original block record, although the firewall now has allow.
  EXPECT_EQ(argv(), (std::vector<Args>{kAddR1, kDeleteR1, addChanged}));
  EXPECT_EQ(manager_->GetRules(), std::vector<Rule>{r1()});
}

TEST_F(NetshTest, UpdateRecordsTheNewRule) {
  Rule r = r1();
  r.Source = "";
  ASSERT_TRUE(manager_->UpdateRule(r));
  // Update runs delete before add even when nothing was added yet, and records the rule exactly as
  // passed.
  EXPECT_EQ(argv(), (std::vector<Args>{kDeleteR1, kAddR1}));
  EXPECT_EQ(manager_->GetRules(), std::vector<Rule>{r});
}

TEST_F(NetshTest, FailedUpdateKeepsTheManagersOldRecord) {
  ASSERT_TRUE(manager_->AddRule(r1()));
  // Both the changed add and the original add fail, so after the delete nothing can be put back.
  runner_->When(kAddR1, Reply::Exit(1));
  Rule changed = r1();
  changed.Comment = "x";
  Args addChanged = kAddR1;
  addChanged.back() = "description=x";
  runner_->When(addChanged, Reply::Exit(1));
  auto s = manager_->UpdateRule(changed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed to add rule r1: exit status 1");
  EXPECT_EQ(manager_->GetRules(), std::vector<Rule>{r1()});
  // The firewall rule and the backend's record are gone.
  EXPECT_TRUE(backend_->ListRules().value().empty());
}

TEST_F(NetshTest, RemoveRunsDeleteAndIgnoresItsResult) {
  // The delete exits 1, yet remove reports success.
  runner_->SetDefault(Reply::Exit(1, "No rules match the specified criteria."));
  ASSERT_TRUE(manager_->RemoveRule("r1"));
  EXPECT_EQ(argv(), std::vector<Args>{kDeleteR1});

  runner_->SetDefault(Reply::Exit(0));
  ASSERT_TRUE(manager_->AddRule(r1()));
  // Even a runner that cannot start does not fail remove, and both records are dropped.
  runner_->SetDefault(Reply::CannotStart("failed to start netsh: gone"));
  ASSERT_TRUE(manager_->RemoveRule("r1"));
  EXPECT_TRUE(manager_->GetRules().empty());
  EXPECT_TRUE(backend_->ListRules().value().empty());
}

TEST_F(NetshTest, DeduplicateReportsZeroAndRunsNothing) {
  ASSERT_TRUE(manager_->AddRule(r1()));
  // Clears the log so the count covers only dedup.
  runner_->ClearCalls();
  auto n = manager_->DeduplicateRules();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(runner_->callCount(), 0u);
}

TEST_F(NetshTest, CleanupDeletesEveryRecordedRule) {
  Rule r2 = r1();
  r2.ID = "r2";
  // Added through the backend directly, bypassing the manager.
  ASSERT_TRUE(backend_->AddRule(r1()));
  ASSERT_TRUE(backend_->AddRule(r2));
  runner_->ClearCalls();
  ASSERT_TRUE(backend_->Cleanup());
  auto calls = argv();
  // Sorted so the check does not depend on the order Cleanup deletes in.
  std::sort(calls.begin(), calls.end());
  Args deleteR2 = kDeleteR1;
  deleteR2.back() = "name=Mirelock-r2";
  EXPECT_EQ(calls, (std::vector<Args>{kDeleteR1, deleteR2}));
  EXPECT_TRUE(backend_->ListRules().value().empty());
}

}  // namespace
}  // namespace mirelock::firewall
