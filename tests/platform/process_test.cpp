#include "platform/process.h"

#include <gtest/gtest.h>

#include "support/fake_runner.h"

namespace mirelock::platform {
namespace {

TEST(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
  auto runner = NewCommandRunner();
  // Every item stays one argument: no shell sees the blanks, quotes or metacharacters.
  const std::vector<std::string> args = {"[%s]\\n", "two words", "a;b", "$(id)", "'q'", ""};
  auto r = runner->Run("printf", args);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(r->output, "[two words]\n[a;b]\n[$(id)]\n['q']\n[]\n");
}

TEST(CommandRunnerTest, ExitStatusAndErrorOutput) {
  auto runner = NewCommandRunner();
  auto r = runner->Run("ls", {"/nonexistent-mirelock-path"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->exitStatus, 2);
  EXPECT_NE(r->errorOutput.find("nonexistent-mirelock-path"), std::string::npos);
  EXPECT_EQ(r->StatusText(), "exit status 2");

  auto checked = runner->RunChecked("false", {});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), "exit status 1");
  EXPECT_TRUE(runner->RunChecked("true", {}).has_value());
}

TEST(CommandRunnerTest, CannotStart) {
  auto runner = NewCommandRunner();
  for (const char* exe : {"mirelock-no-such-program", "/nonexistent/dir/prog"}) {
    SCOPED_TRACE(exe);
    auto r = runner->Run(exe, {"x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              std::string("failed to start ") + exe + ": No such file or directory");
  }
}

TEST(CommandRunnerTest, LargeOutputOnBothStreams) {
  auto runner = NewCommandRunner();
  // More than a pipe buffer on stdout; both streams are read concurrently.
  auto r = runner->Run("head", {"-c", "1000000", "/dev/zero"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output.size(), 1000000u);
}

TEST(FakeRunnerTest, RecordsAndReplays) {
  testing::FakeRunner fake;
  fake.When({"show", "x"}, testing::FakeRunner::Reply::Output("rule x"));
  fake.Push(testing::FakeRunner::Reply::Exit(1));
  auto first = fake.Run("netsh", {"show", "x"});  // the queued reply wins over the rule
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->exitStatus, 1);
  auto second = fake.Run("netsh", {"show", "x"});
  EXPECT_EQ(second->output, "rule x");
  fake.FailAt(2, testing::FakeRunner::Reply::CannotStart("boom"));
  EXPECT_TRUE(fake.Run("netsh", {"other"}).has_value());
  auto failed = fake.Run("netsh", {"other"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "boom");
  ASSERT_EQ(fake.callCount(), 4u);
  EXPECT_EQ(fake.calls()[2].args, std::vector<std::string>{"other"});
  EXPECT_EQ(fake.calls()[0].executable, "netsh");
}

}  // namespace
}  // namespace mirelock::platform
