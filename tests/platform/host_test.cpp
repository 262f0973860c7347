// The platform's process, signal and host facts, checked against the system's own answers.
#include "platform/host.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core/context.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mirelock::platform {
namespace {

using namespace std::chrono_literals;

// Far above what any of these waits takes on an idle machine.
constexpr auto kBound = 10s;

TEST(OsTest, LocalOffsetFollowsTheZoneAndItsDaylightSavingTime) {
  {
    // A zone rule in the TZ text itself, so no zone database is needed.
    testing::ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    ::tzset();
    EXPECT_EQ(os::LocalUtcOffsetSeconds(1704067200), -5 * 3600);  // 2024-01-01, standard time
    EXPECT_EQ(os::LocalUtcOffsetSeconds(1719792000), -4 * 3600);  // 2024-07-01, summer time
    EXPECT_EQ(os::LocalZoneAt(1704067200).Abbreviation, "EST");
    EXPECT_EQ(os::LocalZoneAt(1719792000).Abbreviation, "EDT");
    testing::ScopedEnv utc("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(os::LocalUtcOffsetSeconds(1719792000), 0);
  }
  ::tzset();  // back to the zone the process started with
}

TEST(OsTest, ErrnoTextAndAddresses) {
  EXPECT_EQ(os::ErrnoMessage(ENOENT), "No such file or directory");
  struct Case {
    std::string Text;
    bool V4, V6;
    std::string Canonical;
  };
  for (const Case& c :
       {Case{"192.0.2.1", true, false, "192.0.2.1"}, Case{"192.0.2.01", false, false, ""},
        Case{"2001:DB8:0::1", false, true, "2001:db8::1"},
        Case{"::ffff:198.51.100.9", false, true, "::ffff:198.51.100.9"},
        Case{"fe80::1%eth0", false, false, ""}, Case{"", false, false, ""}}) {
    auto a = os::ParseIPv4(c.Text);
    auto b = os::ParseIPv6(c.Text);
    EXPECT_EQ(a.has_value(), c.V4) << c.Text;
    EXPECT_EQ(b.has_value(), c.V6) << c.Text;
    if (a) {
      EXPECT_EQ(os::FormatIPv4(*a), c.Canonical);
    }
    if (b) {
      EXPECT_EQ(os::FormatIPv6(*b), c.Canonical);
    }
  }
}

TEST(InterruptWatchTest, ASignalWakesTheWaitAndTheOldHandlerReturns) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    {
      InterruptWatch watch;
      ASSERT_TRUE(watch.Active());
      EXPECT_FALSE(InterruptWatch().Active()) << "only one watch at a time";
      EXPECT_FALSE(watch.Requested());
      std::thread sender([sig] { ::kill(::getpid(), sig); });
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(watch.Wait(core::Context().WithTimeout(kBound)));
      EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
      sender.join();
      EXPECT_TRUE(watch.Requested());
      EXPECT_TRUE(watch.Wait(core::Context())) << "a request stays recorded";
    }
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(InterruptWatchTest, CancellationAndDeadlineEndTheWait) {
  InterruptWatch watch;
  ASSERT_TRUE(watch.Active());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.Wait(core::Context().WithTimeout(100ms)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, kBound);

  core::CancelSource cancel;
  std::thread canceller([&] { cancel.Cancel(); });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.Wait(cancel.context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  canceller.join();
  EXPECT_FALSE(watch.Requested());
}

TEST(ProcessControlTest, ProbeAndTerminateByPid) {
  char sleepArg[] = "300";
  char sleepName[] = "sleep";
  char* argv[] = {sleepName, sleepArg, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(ProcessExists(pid));
  EXPECT_TRUE(ProcessExists(CurrentProcessId()));
  ASSERT_TRUE(TerminateProcess(pid).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(ProcessExists(pid));
  auto gone = TerminateProcess(pid);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "terminate process " + std::to_string(pid) + ": No such process");
  for (int bad : {0, -1}) {
    EXPECT_FALSE(ProcessExists(bad));
    EXPECT_FALSE(TerminateProcess(bad).has_value()) << "a pid of " << bad << " names a group";
  }
}

TEST(HostFactsTest, AgreeWithTheSystem) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_EQ(IsPrivileged(), ::geteuid() == 0);
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(OSVersion(), std::string(u.sysname) + " " + u.release);
  EXPECT_EQ(HostFirewall(), NativeFirewall::kNftables);
}

}  // namespace
}  // namespace mirelock::platform
