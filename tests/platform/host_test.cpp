// The platform's process, signal and host facts, checked against the system's own answers.
#include "platform/host.h"

#include <fcntl.h>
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
#include <vector>

#include "core/context.h"
#include "os/os.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

// posix_spawn needs the process environment. The children below inherit it.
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
    // ScopedEnv objects restore in reverse order. When this block ends, TZ goes back to the EST
    // rule and then to the value the process started with.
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
  // Each case traced: a leading zero in an IPv4 octet is refused, IPv6 comes out lower-case with
  // the zero run compressed, the IPv4-mapped form keeps its dotted tail, a zone suffix is refused,
  // and the empty string is refused by both parsers.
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

// One watch may be active per process. When it goes out of scope, the signal's handler must be
// back to SIG_DFL.
TEST(InterruptWatchTest, ASignalWakesTheWaitAndTheOldHandlerReturns) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    {
      InterruptWatch watch;
      ASSERT_TRUE(watch.Active());
      EXPECT_FALSE(InterruptWatch().Active()) << "only one watch at a time";
      EXPECT_FALSE(watch.Requested());
      // The signal is sent to the whole process from another thread, so the wait has to wake from
      // a signal it did not raise itself.
      std::thread sender([sig] { ::kill(::getpid(), sig); });
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(watch.Wait(core::Context().WithTimeout(kBound)));
      EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
      sender.join();
      EXPECT_TRUE(watch.Requested());
      // Once recorded, the request makes Wait return true at once, even with a context that has no
      // deadline.
      EXPECT_TRUE(watch.Wait(core::Context())) << "a request stays recorded";
    }
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// A deadline or a cancellation makes Wait return false. Neither counts as a request.
TEST(InterruptWatchTest, CancellationAndDeadlineEndTheWait) {
  InterruptWatch watch;
  ASSERT_TRUE(watch.Active());
  auto start = std::chrono::steady_clock::now();
  // The wait has to last the whole 100ms and must not return early.
  EXPECT_FALSE(watch.Wait(core::Context().WithTimeout(100ms)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, kBound);

  core::CancelSource cancel;
  // The cancel may land before or after Wait starts. Either way the wait must end well within
  // kBound.
  std::thread canceller([&] { cancel.Cancel(); });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.Wait(cancel.context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  canceller.join();
  EXPECT_FALSE(watch.Requested());
}

// The child sleeps 300 seconds, so it is still alive when the checks run.
TEST(ProcessControlTest, ProbeAndTerminateByPid) {
  char sleepArg[] = "300";
  char sleepName[] = "sleep";
  char* argv[] = {sleepName, sleepArg, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(ProcessExists(pid));
  EXPECT_TRUE(ProcessExists(CurrentProcessId()));
  // The exit status below shows that the stop request sends SIGTERM.
  ASSERT_TRUE(RequestProcessStop(pid).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // waitpid has reaped the child, so the pid no longer names a process.
  EXPECT_FALSE(ProcessExists(pid));
  auto gone = RequestProcessStop(pid);
  ASSERT_FALSE(gone.has_value());
  // The error text carries the pid and the system's message for ESRCH.
  EXPECT_EQ(gone.error().text(), "terminate process " + std::to_string(pid) + ": No such process");
  // kill() would treat 0 and -1 as groups of processes, so both must be refused rather than passed
  // through.
  for (int bad : {0, -1}) {
    EXPECT_FALSE(ProcessExists(bad));
    EXPECT_FALSE(RequestProcessStop(bad).has_value()) << "a pid of " << bad << " names a group";
  }
}

// A child that sleeps, with `openFile` (when given) open as its standard input but no lock on it.
pid_t spawnSleeper(const std::filesystem::path& openFile = {}) {
  char sleepArg[] = "300";
  char sleepName[] = "sleep";
  char* argv[] = {sleepName, sleepArg, nullptr};
  // The file actions apply only inside the child, so the parent's descriptors stay as they are.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!openFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, openFile.c_str(), O_RDONLY, 0);
  }
  pid_t pid = -1;
  // A failed spawn is reported as -1. Callers check for a value above 0.
  if (::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// SIGKILL cannot be caught, and waitpid reaps the child so no zombie keeps the pid. Errors are
// ignored.
void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessControlTest, TheSystemTellsWhoHoldsALock) {
  testing::TempDir dir;
  const auto lockPath = dir / "agent.lock";
  // A failed query is recorded as a test failure and then counted as not holding the lock.
  const auto ask = [&](int pid) {
    auto r = ProcessHoldsFileLock(pid, lockPath);
    EXPECT_TRUE(r.has_value()) << pid << ": " << r.error().text();
    return r.value_or(false);
  };
  // No lock file yet: nobody holds it.
  EXPECT_FALSE(ask(CurrentProcessId()));

  // The holder is a separate process, which its pid above 0 confirms.
  testing::LockHolder holder(lockPath);
  ASSERT_GT(holder.pid(), 0);
  // Open without a lock is not holding it; the holder's own descriptor is.
  const pid_t reader = spawnSleeper(lockPath);
  ASSERT_GT(reader, 0);
  struct Case {
    std::string Name;
    int PID;
    bool Holds;
  };
  // Only the process whose descriptor has the lock counts. An open descriptor, PID 1, pid 0 and
  // this process do not.
  const Case cases[] = {
      {"the holder", holder.pid(), true},
      {"a process with the file open, unlocked", reader, false},
      {"this process", CurrentProcessId(), false},
      {"PID 1", 1, false},
      {"no process", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.PID), c.Holds) << c.Name;

  // Once the holder is gone, so is its lock; a holder in this process is seen too.
  holder.Kill();
  // The kill frees the lock, so the dead holder's pid is no longer reported.
  EXPECT_FALSE(ask(holder.pid()));
  // own stays alive until the test ends, so the lock is held by this process during the next two
  // questions.
  auto own = TryLockFile(lockPath);
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_TRUE(ask(CurrentProcessId()));
  EXPECT_FALSE(ask(reader));
  reap(reader);
}

TEST(ProcessControlTest, ExecutableOfAnotherProcess) {
  const pid_t pid = spawnSleeper();
  ASSERT_GT(pid, 0);
  auto exe = ProcessExecutablePath(pid);
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  EXPECT_EQ(exe->filename(), "sleep");
  reap(pid);
  // After the reap, the failure is reported with the pid and the system's message.
  auto gone = ProcessExecutablePath(pid);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(),
            "executable of process " + std::to_string(pid) + ": No such process");
  auto self = ProcessExecutablePath(CurrentProcessId());
  ASSERT_TRUE(self.has_value()) << self.error().text();
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe"));
}

// Run by ExecutablePathOutlivesAReplacementOfTheFile in a copy of this test program: replaces
// its own executable as an upgrade does, then asks for its path.
TEST(HostFactsTest, ReplacedCopyStillNamesItsPath) {
  // The variable is set only by ExecutablePathOutlivesAReplacementOfTheFile. A normal run skips
  // this test.
  const char* expected = std::getenv("MIRELOCK_TEST_EXPECTED_EXE");
  if (expected == nullptr) GTEST_SKIP() << "run by ExecutablePathOutlivesAReplacementOfTheFile";
  const std::filesystem::path self = expected;
  // The new file sits beside the executable, so InstallFile can move it over the running file in
  // the same directory.
  const auto ready = self.string() + ".new";
  std::filesystem::copy_file(self, ready);
  ASSERT_TRUE(InstallFile(ready, self).has_value());
  // The kernel's own link now names the unlinked old file.
  ASSERT_TRUE(std::filesystem::read_symlink("/proc/self/exe").string().ends_with(" (deleted)"));
  // The kernel's link now has a " (deleted)" suffix. ExecutablePath must still give the installed
  // path.
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  EXPECT_EQ(*exe, self);
  EXPECT_TRUE(std::filesystem::exists(*exe));
}

// Runs a copy of this program in a temporary directory, so the copy can replace its own file
// without touching the real test binary.
TEST(HostFactsTest, ExecutablePathOutlivesAReplacementOfTheFile) {
  testing::TempDir dir;
  const auto copy = dir / "platform_test";
  std::filesystem::copy_file("/proc/self/exe", copy);
  // owner_all gives read, write and execute, which the copy needs both to run and to be copied.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // The filter makes the child run only the test that replaces its own file.
  const std::string filter = "--gtest_filter=HostFactsTest.ReplacedCopyStillNamesItsPath";
  const std::string env = "MIRELOCK_TEST_EXPECTED_EXE=" + copy.string();
  char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  // The child gets this process's environment plus the variable that turns its test on.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's gtest output is sent to /dev/null so it does not mix with this run's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 0 means the child's test passed. Any failed assertion in it gives a nonzero
  // status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the copy's ExecutablePath did not name its installed file; status " << status;
}

// Each host fact is compared with what the system reports directly.
TEST(HostFactsTest, AgreeWithTheSystem) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe"));
  // This only holds when the test binary is named platform_test.
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_EQ(IsPrivileged(), ::geteuid() == 0);
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // The expected text is the kernel's sysname and release, joined by one space.
  EXPECT_EQ(OSVersion(), std::string(u.sysname) + " " + u.release);
  EXPECT_EQ(HostFirewall(), NativeFirewall::kNftables);
}

}  // namespace
}  // namespace mirelock::platform
