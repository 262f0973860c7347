// `start`, `stop` and `status` with the real executable where no agent needs to run: the PID
// file protocol, the refusals before an agent is made, and the exact texts. PATH holds no
// pgrep, so that an agent some other test runs on this machine is never found (or stopped).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "run_binary.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;

// A child that sleeps until it is signalled; reaped by the destructor.
class Sleeper {
 public:
  Sleeper() {
    char prog[] = "/bin/sleep";
    char arg[] = "600";
    char* argv[] = {prog, arg, nullptr};
    if (posix_spawn(&pid_, prog, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it (0 when it ended otherwise).
  int WaitForSignal() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

// A process id that no process has: a child that has ended and been reaped.
int endedPID() {
  Sleeper s;
  kill(s.pid(), SIGKILL);
  const int pid = s.pid();
  s.WaitForSignal();
  return pid;
}

class StartCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(configDir());
    std::filesystem::create_directories(dir_.path() / "empty-path");
  }
  BinaryResult run(const std::vector<std::string>& args, BinaryOptions o = {}) {
    o.Env.insert({{"XDG_CONFIG_HOME", dir_.path().string()},
                  {"HOME", dir_.path().string()},
                  {"NO_COLOR", "1"},
                  {"PATH", (dir_.path() / "empty-path").string()}});
    return RunBinary(args, o);
  }
  std::filesystem::path configDir() const { return dir_.path() / "mirelock"; }
  std::filesystem::path pidFile() const { return configDir() / "mirelock.pid"; }
  void enrol(const std::string& config) {
    std::ofstream(configDir() / "secret") << "test-secret";
    std::ofstream(configDir() / "config.yaml") << config;
  }
  void writePID(const std::string& text) { std::ofstream(pidFile()) << text; }

  TempDir dir_;
};

constexpr const char* kStandardConfig =
    "ports:\n    profile: standard\n    custom:\n        - 7001\n        - 7002\n        - 7003\n"
    "    exclude:\n        - 9999\ntarpit:\n    enabled: true\n    delay: 3s\n"
    "cloud:\n    api_url: http://127.0.0.1:9\n";

TEST_F(StartCommandTest, StatusBeforeEnrolment) {
  const auto r = run({"status"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out, "Status: Not initialized\n\nRun mirelock init --code <CODE> to initialize.\n");
}

TEST_F(StartCommandTest, StatusStoppedAndRunning) {
  enrol(kStandardConfig);
  const std::string configuration =
      "Configuration:\n"
      "  Profile:  standard\n"
      "  Ports:    32 monitored\n"
      "  Tarpit:   enabled (delay: 3s)\n"
      "  API:      http://127.0.0.1:9\n";
  struct Case {
    std::string Name;
    std::optional<std::string> PIDFile;
    bool Running;
  };
  const std::string self = std::to_string(getpid());
  const Case cases[] = {
      {"no PID file", std::nullopt, false},
      {"stale PID", std::to_string(endedPID()), false},
      {"unparsable PID file", "abc", false},
      {"running, blanks around the number", " " + self + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(pidFile());
    if (c.PIDFile) writePID(*c.PIDFile);
    const auto r = run({"-v", "status"});
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    if (c.Running) {
      EXPECT_EQ(r.Out, "Status: ● Running (PID " + self + ")\n\n" + configuration);
    } else {
      EXPECT_EQ(r.Out, "Status: ○ Stopped\n\n" + configuration +
                           "\nRun mirelock start to begin protecting your server.\n");
    }
  }
}

TEST_F(StartCommandTest, StatusWithTarpitOffAndUnreadableConfiguration) {
  enrol("tarpit:\n    enabled: false\n    delay: 5s\nports:\n    profile: custom\n");
  auto r = run({"status"});
  EXPECT_NE(r.Out.find("  Tarpit:   disabled\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("  Ports:    0 monitored\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("delay"), std::string::npos);

  std::ofstream(configDir() / "config.yaml", std::ios::trunc) << "ports: [broken\n";
  r = run({"status"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_NE(r.Out.find("  Profile:  standard\n  Ports:    30 monitored\n"), std::string::npos)
      << r.Out;
}

TEST_F(StartCommandTest, StopWithoutAgent) {
  struct Case {
    std::string Name;
    std::optional<std::string> PIDFile;
    int Status;
    std::string Out;
    std::string Err;
    bool FileKept;
  };
  const std::string ended = std::to_string(endedPID());
  const Case cases[] = {
      {"no PID file", std::nullopt, 0, "⚠ Mirelock is not running (no PID file found)\n", "",
       false},
      {"stale PID", ended, 0, "⚠ Mirelock process (PID " + ended + ") is not running\n", "", false},
      {"not a number", "abc", 1, "", "Error: invalid PID file: invalid number \"abc\"\n", true},
      // 0 and negative ids would address process groups: never signalled.
      {"process group", "-1", 1, "", "Error: failed to find process: invalid process ID -1\n",
       true},
      {"zero", "0", 1, "", "Error: failed to find process: invalid process ID 0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(pidFile());
    if (c.PIDFile) writePID(*c.PIDFile);
    const auto r = run({"stop"});
    EXPECT_EQ(r.ExitStatus, c.Status);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(std::filesystem::exists(pidFile()), c.FileKept);
  }
}

TEST_F(StartCommandTest, StopSendsTerminationAndRemovesThePIDFile) {
  Sleeper target;
  ASSERT_GT(target.pid(), 0);
  writePID(std::to_string(target.pid()));
  const auto r = run({"stop"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "✓ Mirelock stopped (PID " + std::to_string(target.pid()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
  EXPECT_EQ(target.WaitForSignal(), SIGTERM);
}

TEST_F(StartCommandTest, StartRefusedBeforeEnrolment) {
  const auto r = run({"start"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: Mirelock not initialized. Run 'mirelock init --code <CODE>' first\n");
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(StartCommandTest, StartWithBrokenConfigurationWritesNoPIDFile) {
  enrol("tarpit:\n    delay: 5\n");
  const auto r = run({"start"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_TRUE(r.Err.starts_with("Error: failed to load config: failed to parse config: ")) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(StartCommandTest, StartWithoutPortsEndsBeforeTheAgentAndRemovesThePIDFile) {
  if (geteuid() != 0) GTEST_SKIP() << "without root, start stops at the privilege check";
  enrol("ports:\n    profile: custom\n    custom: []\nban:\n    backend: none\n");
  const auto r = run({"start"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_NE(r.Out.find("✗ No ports configured\n  Run mirelock ports list to see options\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Out.find("Starting Mirelock"), std::string::npos);
  EXPECT_EQ(r.Err, "Error: no ports configured\n");
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

// Runs as an unprivileged user: as root through setpriv, with the configuration handed over.
class UnprivilegedStartTest : public StartCommandTest {
 protected:
  void SetUp() override {
    StartCommandTest::SetUp();
    if (geteuid() == 0) {
      if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
      wrapper_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
  }
  BinaryResult runUnprivileged(const std::vector<std::string>& args) {
    if (geteuid() == 0) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
        (void)!chown(e.path().c_str(), 65534, 65534);
      }
      (void)!chown(dir_.path().c_str(), 65534, 65534);
    }
    BinaryOptions o;
    o.Wrapper = wrapper_;
    return run(args, o);
  }
  std::vector<std::string> wrapper_;
};

TEST_F(UnprivilegedStartTest, WithoutNoRootTheFlagIsNamed) {
  enrol(kStandardConfig);
  const auto r = runUnprivileged({"start"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("Error: ")) << r.Err;
  EXPECT_NE(r.Err.find("--no-root"), std::string::npos) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(UnprivilegedStartTest, NoRootNeedsABackendThatWorksWithoutRoot) {
  enrol(std::string(kStandardConfig) + "ban:\n    backend: nftables\n");
  const auto r = runUnprivileged({"start", "--no-root"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Out, "");
  // The backend's own explanation, which names the backend that needs no root.
  EXPECT_TRUE(r.Err.starts_with("Error: ")) << r.Err;
  EXPECT_NE(r.Err.find("none"), std::string::npos) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(StartCommandTest, HelpHidesTheDeprecatedFlags) {
  const auto r = run({"start", "--help"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_NE(r.Out.find("--no-root"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("-f, --foreground"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("--daemon"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("--fg"), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace mirelock::testing
