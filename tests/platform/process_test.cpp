#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/paths.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace mirelock::platform {
namespace {

TEST(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
  auto runner = NewCommandRunner();
  // Every item stays one argument: no shell sees the blanks, quotes or metacharacters.
  const std::vector<std::string> args = {"[%s]\\n", "two words", "a;b", "$(id)", "'q'", ""};
  auto r = runner->Run(core::Context(), "printf", args);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(r->Output, "[two words]\n[a;b]\n[$(id)]\n['q']\n[]\n");
}

TEST(CommandRunnerTest, ExitStatusAndErrorOutput) {
  auto runner = NewCommandRunner();
  auto r = runner->Run(core::Context(), "ls", {"/nonexistent-mirelock-path"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->ExitStatus, 2);
  EXPECT_NE(r->ErrorOutput.find("nonexistent-mirelock-path"), std::string::npos);
  EXPECT_EQ(r->StatusText(), "exit status 2");

  auto checked = runner->RunChecked(core::Context(), "false", {});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), "exit status 1");
  EXPECT_TRUE(runner->RunChecked(core::Context(), "true", {}).has_value());
}

TEST(CommandRunnerTest, CannotStart) {
  auto runner = NewCommandRunner();
  for (const char* exe : {"mirelock-no-such-program", "/nonexistent/dir/prog"}) {
    SCOPED_TRACE(exe);
    auto r = runner->Run(core::Context(), exe, {"x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              std::string("failed to start ") + exe + ": No such file or directory");
  }
}

TEST(CommandRunnerTest, LargeOutputOnBothStreams) {
  auto runner = NewCommandRunner();
  // More than a pipe buffer on stdout; both streams are read concurrently.
  auto r = runner->Run(core::Context(), "head", {"-c", "1000000", "/dev/zero"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output.size(), 1000000u);
}

// A program that would run for minutes is killed and reaped soon after its context ends.
TEST(CommandRunnerTest, CancellationAndDeadlineKillTheProgram) {
  using namespace std::chrono_literals;
  auto runner = NewCommandRunner();
  const auto bound = 10s;  // far above the few milliseconds this takes on an idle machine

  core::CancelSource cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);  // let the program start; any moment would do
    cancel.Cancel();
  });
  testing::TempDir dir;
  const std::string pidFile = (dir / "grandchild").string();
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipes open; Run must not wait for their end.
  auto cancelled = runner->Run(cancel.context(), "sh",
                               {"-c", "sleep 300 & echo $! > " + pidFile + "; sleep 300"});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  if (auto pid = ReadFile(pidFile); pid && !pid->empty()) ::kill(std::stoi(*pid), SIGKILL);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled)) << cancelled.error().text();
  EXPECT_EQ(cancelled.error().text(), "run sh: context canceled");
  EXPECT_LT(took, bound);

  start = std::chrono::steady_clock::now();
  auto expired = runner->Run(core::Context().WithTimeout(200ms), "sleep", {"300"});
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(core::Is(expired.error(), core::ErrDeadlineExceeded)) << expired.error().text();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, bound);

  // Both children were reaped: none is left to wait for.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A context that is done already starts nothing.
  core::CancelSource done;
  done.Cancel();
  auto never = runner->Run(done.context(), "true", {});
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(core::Is(never.error(), core::ErrCanceled));

  // Output that arrives in pieces under a deadline is still read whole.
  auto slow = runner->Run(core::Context().WithTimeout(60s), "sh",
                          {"-c", "printf a; sleep 0.2; printf b; sleep 0.2; printf c"});
  ASSERT_TRUE(slow.has_value()) << slow.error().text();
  EXPECT_EQ(slow->Output, "abc");
}

TEST(FakeRunnerTest, RecordsAndReplays) {
  testing::FakeRunner fake;
  fake.When({"show", "x"}, testing::FakeRunner::Reply::WithOutput("rule x"));
  fake.Push(testing::FakeRunner::Reply::Exit(1));
  auto first =
      fake.Run(core::Context(), "netsh", {"show", "x"});  // the queued reply wins over the rule
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ExitStatus, 1);
  auto second = fake.Run(core::Context(), "netsh", {"show", "x"});
  EXPECT_EQ(second->Output, "rule x");
  fake.FailAt(2, testing::FakeRunner::Reply::CannotStart("boom"));
  EXPECT_TRUE(fake.Run(core::Context(), "netsh", {"other"}).has_value());
  auto failed = fake.Run(core::Context(), "netsh", {"other"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "boom");
  ASSERT_EQ(fake.callCount(), 4u);
  EXPECT_EQ(fake.calls()[2].Args, std::vector<std::string>{"other"});
  EXPECT_EQ(fake.calls()[0].Executable, "netsh");
}

}  // namespace
}  // namespace mirelock::platform
