// `start`, `stop` and `status` with the real executable where no agent needs to run: the PID
// file protocol, the refusals before an agent is made, and the exact texts. A running agent is
// stood in for by a child that holds the configuration's agent lock. PATH holds no pgrep, so
// that an agent some other test runs on this machine is never offered; where a case needs
// pgrep, a stand-in prints the candidates.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "run_binary.h"
#include "support/lock_holder.h"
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
  std::filesystem::path agentLock() const { return configDir() / "data" / "agent.lock"; }
  // A child holding the agent lock of this configuration, as a running agent does.
  std::unique_ptr<LockHolder> holdAgentLock() {
    std::filesystem::create_directories(configDir() / "data");
    return std::make_unique<LockHolder>(agentLock());
  }
  // A pgrep in PATH that prints these process IDs, one a line, for any arguments.
  void fakePgrep(const std::vector<int>& pids) {
    std::string script = "#!/bin/sh\n";
    for (int pid : pids) script += "echo " + std::to_string(pid) + "\n";
    const auto path = dir_.path() / "empty-path" / "pgrep";
    std::ofstream(path, std::ios::trunc) << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string readPID() {
    std::ifstream in(pidFile());
    std::string s;
    std::getline(in, s);
    return s;
  }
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
  Sleeper foreign;
  ASSERT_GT(foreign.pid(), 0);
  const std::string other = std::to_string(foreign.pid());
  enum class PIDFile { kNone, kText, kHolder, kFIFO };
  struct Case {
    std::string Name;
    PIDFile Kind;
    std::string Text;     // kText: the file; kHolder: blanks around "%", the holder's PID
    bool Locked;          // a stand-in agent holds the lock
    std::string Running;  // "" stopped, "holder" running with the holder's PID, "unknown"
  };
  const Case cases[] = {
      {"no PID file", PIDFile::kNone, "", false, ""},
      {"stale PID", PIDFile::kText, std::to_string(endedPID()), false, ""},
      {"unparsable PID file", PIDFile::kText, "abc", false, ""},
      // A live process is not the agent because a PID file names it.
      {"another program's PID", PIDFile::kText, other, false, ""},
      {"PID 1", PIDFile::kText, "1", false, ""},
      {"this test's own PID", PIDFile::kText, std::to_string(getpid()), false, ""},
      {"FIFO as PID file", PIDFile::kFIFO, "", false, ""},
      {"running, blanks around the number", PIDFile::kHolder, " %\n", true, "holder"},
      {"running, PID file names another program", PIDFile::kText, other, true, "unknown"},
      {"running, no PID file", PIDFile::kNone, "", true, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(pidFile());
    std::unique_ptr<LockHolder> agent;
    if (c.Locked) {
      agent = holdAgentLock();
      ASSERT_GT(agent->pid(), 0);
    }
    switch (c.Kind) {
      case PIDFile::kNone:
        break;
      case PIDFile::kText:
        writePID(c.Text);
        break;
      case PIDFile::kHolder: {
        std::string text = c.Text;
        text.replace(text.find('%'), 1, std::to_string(agent->pid()));
        writePID(text);
        break;
      }
      case PIDFile::kFIFO:
        ASSERT_EQ(mkfifo(pidFile().c_str(), 0600), 0);
        break;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto r = run({"-v", "status"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    if (c.Running == "holder") {
      EXPECT_EQ(r.Out,
                "Status: ● Running (PID " + std::to_string(agent->pid()) + ")\n\n" + configuration);
    } else if (c.Running == "unknown") {
      EXPECT_EQ(r.Out, "Status: ● Running (PID unknown)\n\n" + configuration);
    } else {
      EXPECT_EQ(r.Out, "Status: ○ Stopped\n\n" + configuration +
                           "\nRun mirelock start to begin protecting your server.\n");
    }
  }
  EXPECT_TRUE(std::filesystem::exists("/proc/" + other)) << "status signalled a process";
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
  Sleeper foreign;
  ASSERT_GT(foreign.pid(), 0);
  const std::string other = std::to_string(foreign.pid());
  struct Case {
    std::string Name;
    std::optional<std::string> PIDFile;
    int Status;
    std::string Out;
    std::string Err;
    bool FileKept;
  };
  const std::string ended = std::to_string(endedPID());
  const std::string path = pidFile().string();
  const Case cases[] = {
      {"no PID file", std::nullopt, 0, "⚠ Mirelock is not running (no PID file found)\n", "",
       false},
      {"stale PID", ended, 0, "⚠ Mirelock process (PID " + ended + ") is not running\n", "", false},
      // Running processes that are not the agent are named, never signalled.
      {"another program's PID", other, 0,
       "⚠ Mirelock process (PID " + other + ") is not running\n  PID " + other +
           " belongs to another process, not to Mirelock: it was not signalled\n",
       "", false},
      {"PID 1", "1", 0,
       "⚠ Mirelock process (PID 1) is not running\n  PID 1 belongs to another process, not to "
       "Mirelock: it was not signalled\n",
       "", false},
      {"not a number", "abc", 1, "", "Error: invalid PID file: invalid number \"abc\"\n", true},
      // 0 and negative ids would address process groups: never signalled.
      {"process group", "-1", 1, "", "Error: failed to find process: invalid process ID -1\n",
       true},
      {"zero", "0", 1, "", "Error: failed to find process: invalid process ID 0\n", true},
      // Read bounded: a process ID with blanks is a few bytes.
      {"huge PID file", std::string(5000, ' ') + other, 1, "",
       "Error: failed to read PID file: read " + path + ": larger than 4096 bytes\n", true},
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
  EXPECT_TRUE(std::filesystem::exists("/proc/" + other)) << "stop signalled another program";

  // A FIFO in place of the PID file is refused at once instead of waiting for a writer.
  std::filesystem::remove(pidFile());
  ASSERT_EQ(mkfifo(pidFile().c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto r = run({"stop"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Err, "Error: failed to read PID file: open " + path + ": not a regular file\n");
}

TEST_F(StartCommandTest, StopSignalsOnlyTheHolderOfTheAgentLock) {
  auto agent = holdAgentLock();
  ASSERT_GT(agent->pid(), 0);
  const std::string pid = std::to_string(agent->pid());
  Sleeper foreign;
  ASSERT_GT(foreign.pid(), 0);
  const std::string other = std::to_string(foreign.pid());

  // The PID file names another program while an agent runs: nothing is signalled.
  writePID(other);
  auto r = run({"stop"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "Error: Mirelock is running with this configuration, but its process could not be "
            "confirmed (PID " +
                other + " does not hold the lock " + agentLock().string() +
                "); nothing was signalled\n");
  EXPECT_EQ(readPID(), other);

  // No PID file: of what the name search offers, only the lock's holder is signalled; the
  // other candidates (an unrelated command line, PID 1) are left alone.
  std::filesystem::remove(pidFile());
  fakePgrep({foreign.pid(), 1, agent->pid()});
  r = run({"stop"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "✓ Mirelock stopped (PID " + pid + ")\n");
  EXPECT_EQ(agent->WaitForSignal(), SIGTERM);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + other)) << "stop signalled another program";

  // With the PID file naming the holder, that process gets the request; the file is the
  // agent's own, which removes it as it exits.
  agent = holdAgentLock();
  ASSERT_GT(agent->pid(), 0);
  fakePgrep({});
  writePID(std::to_string(agent->pid()));
  r = run({"stop"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "✓ Mirelock stopped (PID " + std::to_string(agent->pid()) + ")\n");
  EXPECT_EQ(agent->WaitForSignal(), SIGTERM);
  EXPECT_TRUE(std::filesystem::exists(pidFile()));

  // An agent of another configuration on this host holds another lock.
  TempDir otherHome;
  std::filesystem::create_directories(otherHome.path() / "mirelock" / "data");
  LockHolder otherAgent(otherHome.path() / "mirelock" / "data" / "agent.lock");
  ASSERT_GT(otherAgent.pid(), 0);
  std::filesystem::remove(pidFile());
  fakePgrep({otherAgent.pid()});
  r = run({"stop"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "⚠ Mirelock is not running (no PID file found)\n");
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(otherAgent.pid())));
}

TEST_F(StartCommandTest, SecondStartOfOneConfigurationFailsAtOnce) {
  enrol(
      "ports:\n    profile: custom\n    custom: [7001]\nban:\n    backend: none\n"
      "cloud:\n    api_url: http://127.0.0.1:9\n");
  auto agent = holdAgentLock();
  ASSERT_GT(agent->pid(), 0);
  const std::string pid = std::to_string(agent->pid());
  struct Case {
    std::string Name;
    std::optional<std::string> PIDFile;
    std::string Who;
  };
  const Case cases[] = {
      {"the holder's PID file", pid, "PID " + pid},
      {"no PID file", std::nullopt, "PID unknown"},
      {"a PID file naming another process", "1", "PID unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(pidFile());
    if (c.PIDFile) writePID(*c.PIDFile);
    const auto r = run({"start", "--no-root"});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err,
              "Error: Mirelock is already running with this configuration (" + c.Who + ")\n");
    // The running agent's PID file is left as it was.
    if (c.PIDFile) {
      EXPECT_EQ(readPID(), *c.PIDFile);
    } else {
      EXPECT_FALSE(std::filesystem::exists(pidFile()));
    }
  }
  EXPECT_TRUE(std::filesystem::exists("/proc/" + pid));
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
