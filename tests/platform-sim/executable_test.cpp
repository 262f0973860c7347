// mirelock-platform-sim as a process: it prints its base URL, writes its CA key, serves, and
// stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mirelock::platformsim {
namespace {

using namespace std::chrono_literals;

// Handle on a spawned simulator process. PID stays -1 and Out stays -1 when the pipe or the spawn
// fails, so callers check PID > 0 before touching either.
struct Child {
  pid_t PID = -1;
  int Out = -1;
};

// Starts the simulator with its standard output redirected into a pipe and returns the read end in
// Out. The program posix_spawn runs is argv[0], the MIRELOCK_PLATFORM_SIM_EXE path followed by
// args, and the child inherits the test's environment.
Child spawnSim(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The child drops its copy of the read end, so the parent holds the only reader.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> all = {MIRELOCK_PLATFORM_SIM_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // a.data() gives the non-const char* that argv needs; the pointers stay valid while `all` lives,
  // which covers the posix_spawn call.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  const int rc = posix_spawn(&c.PID, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the child holds the only writer. Once the child exits, read
  // returns 0 and readLine ends at once instead of waiting out its timeout.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {};
  }
  c.Out = fds[0];
  return c;
}

// Reads one byte per call so nothing past the newline is consumed from the pipe. Returns the line
// without its newline, or nullopt on end of file, a read error or the deadline; a partial line
// without a newline is discarded.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The wait is clamped to at least 1 ms, because a zero timeout makes poll return at once and a
    // negative one makes it block with no limit. A timeout or an interrupted poll loops back to
    // the deadline check.
    if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    char ch;
    if (read(fd, &ch, 1) != 1) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
  return std::nullopt;
}

// The exit status, or nullopt when the child has not ended within the timeout.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A death by signal is reported as 128 plus the signal number, shell style, so a SIGTERM
      // that killed the process reads 143 and cannot pass for a clean exit 0.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(SimExecutable, PrintsItsAddressServesAndStopsOnSigterm) {
  testing::TempDir dir;
  const auto keyFile = dir / "ca.key";
  // Port 0 lets the OS pick a free port, and the URL the simulator prints must carry the port it
  // actually bound. The --ack value is read back later through /_sim/info.
  Child c = spawnSim({"--port", "0", "--ca-key-file", keyFile.string(), "--ack", "never"});
  ASSERT_GT(c.PID, 0);
  const auto url = readLine(c.Out, 30s);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
  EXPECT_NE(url->substr(17), "0");

  std::string key;
  // The key file holds one whitespace-free token: 64 lowercase hex characters, which /_sim/info
  // must report as ca_public_key.
  std::ifstream(keyFile) >> key;
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

  net::Client client(20s, net::NewCurlTransport());
  auto health = client.Get(core::Context(), *url + "/receivers/eu02/health");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->Status, 200);
  auto info = client.Get(core::Context(), *url + "/_sim/info");
  ASSERT_TRUE(info);
  const auto j = nlohmann::json::parse(info->Body);
  EXPECT_EQ(j["ack"], "never");
  EXPECT_EQ(j["ca_public_key"], key);

  ASSERT_EQ(kill(c.PID, SIGTERM), 0);
  // An exit status of 0 shows that the simulator caught SIGTERM and shut down itself instead of
  // being killed by it.
  EXPECT_EQ(waitExit(c.PID, 30s), 0);
  close(c.Out);
  // The child has been reaped at this point, so a failed request shows that nothing listens on the
  // old port.
  EXPECT_FALSE(client.Get(core::Context(), *url + "/health")) << "no longer listening";
}

TEST(SimExecutable, RefusesAnAddressBeyondLoopback) {
  Child c = spawnSim({"--host", "0.0.0.0"});
  ASSERT_GT(c.PID, 0);
  // A non-loopback host makes the process exit with status 1 before it prints its base URL, so the
  // pipe reaches end of file with no line.
  EXPECT_EQ(waitExit(c.PID, 30s), 1);
  EXPECT_FALSE(readLine(c.Out, 1s)) << "printed nothing";
  close(c.Out);
}

}  // namespace
}  // namespace mirelock::platformsim
