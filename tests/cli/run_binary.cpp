#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace mirelock::testing {

BinaryProcess::BinaryProcess(const std::vector<std::string>& args, const BinaryOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.Env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = options.Wrapper;
  argText.push_back(options.Program.empty() ? std::string(MIRELOCK_BINARY) : options.Program);
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (pipe2(errPipe, O_CLOEXEC) != 0) return;
  int childOut = -1;
  if (options.Terminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    childOut = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    outPipe[0] = master;
    outPipe[1] = childOut;
  } else {
    if (pipe2(outPipe, O_CLOEXEC) != 0) return;
    childOut = outPipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, childOut, 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Nothing else of this process reaches the child: sockets of servers the test runs (whose
  // libraries do not mark them close-on-exec) would otherwise stay open, and listening, in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

BinaryProcess::~BinaryProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// One round of reading whatever is ready; false once both outputs are closed.
bool BinaryProcess::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of a pipe, or EIO on a terminal whose other side has closed.
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

bool BinaryProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(20)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void BinaryProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

BinaryResult BinaryProcess::Wait() {
  BinaryResult r;
  if (pid_ <= 0) {
    r.Err = "failed to start " MIRELOCK_BINARY;
    return r;
  }
  // Both outputs end when the child does (EIO on the terminal's side); a child that hangs is
  // killed after a generous limit so that the test fails instead of blocking.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pump(100)) {
    if (std::chrono::steady_clock::now() >= deadline) kill(pid_, SIGKILL);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  r.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Out = out_;
  r.Err = err_;
  return r;
}

BinaryResult RunBinary(const std::vector<std::string>& args, const BinaryOptions& options) {
  BinaryProcess p(args, options);
  return p.Wait();
}

}  // namespace mirelock::testing
