/*
 * Starts other programs without a shell and answers questions about other processes by id. Run
 * spawns the child with standard input from /dev/null and standard output and error on
 * close-on-exec pipes, drains both pipes with poll until they close, then reaps the child. A stop
 * callback writes to a wake pipe, so cancelling the context breaks the poll, and the child is then
 * killed. The other functions use kill with signal 0 or SIGTERM, and the links and fdinfo texts
 * under /proc, to test existence, ask for a stop, find an executable and detect an exclusive flock
 * on a file.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <stop_token>
#include <string_view>

#include "platform/paths.h"

// The current environment, passed unchanged to the spawned child.
extern char** environ;

namespace mirelock::platform {
namespace {

// Owns one descriptor and closes it when destroyed or reset; -1 means none, so Reset can repeat,
// and each early return in Run closes the pipe ends made so far.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Takes the error number as an argument because posix_spawnp returns its code rather than setting
// errno.
core::Error startError(const std::string& executable, int err) {
  return core::Errorf("failed to start {}: {}", executable, core::FromErrno(err).text());
}

// Reads both pipes to their end without letting either fill up and block the child. Returns
// early (false) when ctx is done; wake is readable once ctx has been cancelled.
bool drain(const core::Context& ctx, int wake, Fd& out, Fd& err, std::string& outText,
           std::string& errText) {
  char buf[16384];
  while (out.get() >= 0 || err.get() >= 0) {
    if (ctx.Done()) return false;
    // Without a deadline poll waits until data, end of file or the wake pipe arrives; with one,
    // the wait is rounded up to whole milliseconds and capped at 60 s, so 1.2 ms left waits 2 ms
    // and 90 s left waits 60 s before the loop checks again.
    int timeoutMs = -1;
    if (ctx.Deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining()).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    // A reset Fd reports -1, which poll ignores, so a closed stream drops out without rebuilding
    // the array; the wake pipe is only polled, never read, so once written it keeps poll returning
    // until ctx.Done() ends the loop.
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 3, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops draining and counts as finished, so Run goes on to reap the
      // child.
      break;
    }
    Fd* fdsOwn[2] = {&out, &err};
    std::string* texts[2] = {&outText, &errText};
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error event counts as well as POLLIN: the read then returns 0 or fails, and
      // the stream is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fdsOwn[i]->Reset();
      }
    }
  }
  return true;
}

// Waits for the child; EINTR is retried.
int reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Holds no members; each Run call makes and closes its own pipes and child.
class PosixCommandRunner final : public CommandRunner {
 public:
  core::Result<CommandResult> Run(const core::Context& ctx, const std::string& executable,
                                  const std::vector<std::string>& args) override {
    // A context that is already done fails before any pipe or child is made.
    if (auto st = ctx.Err(); !st) return core::Fail(core::Wrapf(st.error(), "run {}", executable));
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps these descriptors out of the child; the dup2 actions below still give it
    // copies on descriptors 1 and 2, which do not carry the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return core::Fail(startError(executable, errno));
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return core::Fail(startError(executable, errno));
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    // Cancellation wakes the wait through this pipe.
    int wakePipe[2];
    // Non-blocking so that the stop callback's write cannot block, even when the pipe is full.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return core::Fail(startError(executable, errno));
    }
    Fd wakeRead(wakePipe[0]), wakeWrite(wakePipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from /dev/null, so a program that asks for input sees end of file at once
    // instead of waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);

    // argv[0] is the executable as given, then each argument unchanged, then the terminating null;
    // the const_cast only fits the non-const argv type that posix_spawnp takes.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // rc is itself the error number.
    if (rc != 0) return core::Fail(startError(executable, rc));

    // The parent's write ends must be closed, or the pipes would never report end of file and
    // drain would go on waiting after the child has exited.
    outWrite.Reset();
    errWrite.Reset();
    CommandResult result;
    bool finished = false;
    {
      const int wakeFd = wakeWrite.get();
      // Registered only for the drain: if the token is already stopped, the callback runs at once
      // on this thread, and leaving the block unregisters it before the wake pipe is closed.
      std::stop_callback onStop(ctx.token(), [wakeFd] {
        const char b = 1;
        (void)!::write(wakeFd, &b, 1);
      });
      finished = drain(ctx, wakeRead.get(), outRead, errRead, result.Output, result.ErrorOutput);
    }

    int status = 0;
    if (!finished) {
      // Killed, not asked: a program that has to be cancelled may ignore SIGTERM. The pipes are
      // closed without waiting for their end, since a grandchild may still hold them.
      ::kill(pid, SIGKILL);
      outRead.Reset();
      errRead.Reset();
      (void)reap(pid, &status);
      // When the context reports no error, the failure is still worded as a cancellation, so this
      // path always fails.
      const core::Status done = ctx.Err();
      return core::Fail(core::Wrapf(done ? core::ErrCanceled : done.error(), "run {}", executable));
    }
    // Reached only after both pipes reached their end; a wait failure here fails Run even though
    // the program ran.
    if (int e = reap(pid, &status); e != 0) {
      return core::Fail(core::Errorf("wait for {}: {}", executable, core::FromErrno(e).text()));
    }
    // An exit gives its own code; a signal gives 128 plus its number, so SIGKILL (9) gives 137
    // with Signaled set.
    if (WIFEXITED(status)) {
      result.ExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.Signaled = true;
      result.ExitStatus = 128 + WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<CommandRunner> NewCommandRunner() { return std::make_unique<PosixCommandRunner>(); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

// Signal 0 sends nothing but makes the existence and permission checks; EPERM means the process
// exists but may not be signalled by this user.
bool ProcessExists(int pid) {
  if (pid < 1) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

core::Status RequestProcessStop(int pid) {
  // Never a process group: kill(0) or kill(-n) would reach far more than one process.
  if (pid < 1 || ::kill(pid, SIGTERM) != 0) {
    // An id below 1 is reported as no such process, since kill was never called and errno was not
    // set by it.
    const int e = pid < 1 ? ESRCH : errno;
    return core::Fail(core::Wrapf(core::FromErrno(e), "terminate process {}", pid));
  }
  return {};
}

core::Result<std::filesystem::path> ProcessExecutablePath(int pid) {
  const auto fail = [pid](int err) {
    return core::Fail(
        core::Errorf("executable of process {}: {}", pid, core::FromErrno(err).text()));
  };
  if (pid < 1) return fail(ESRCH);
  // readlink writes no terminating null; the string is cut to the byte count it returns.
  std::string buf(PATH_MAX, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // ENOENT from /proc means the process has gone, so it is reported as ESRCH, like an id below 1.
  if (n < 0) return fail(errno == ENOENT ? ESRCH : errno);
  buf.resize(static_cast<size_t>(n));
  return std::filesystem::path(buf);
}

namespace {

// An fdinfo text that lists an exclusive whole-file lock of flock(2) on its descriptor:
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF". Only granted locks are listed there.
bool listsExclusiveFlock(std::string_view info) {
  // Splits on newlines without copying; a last line without a newline is still checked, so the
  // example line in the comment above matches through " FLOCK " and " WRITE ".
  std::size_t pos = 0;
  while (pos < info.size()) {
    std::size_t end = info.find('\n', pos);
    if (end == std::string_view::npos) end = info.size();
    const std::string_view line = info.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos &&
        line.find(" WRITE ") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

core::Result<bool> ProcessHoldsFileLock(int pid, const std::filesystem::path& lockPath) {
  const auto fail = [pid](int err) {
    return core::Fail(core::Errorf("lock holder {}: {}", pid, core::FromErrno(err).text()));
  };
  // An id below 1 answers false, not an error.
  if (pid < 1) return false;
  struct stat want {};
  // A missing lock file means nobody can hold its lock.
  if (::stat(lockPath.c_str(), &want) != 0) {
    if (errno == ENOENT) return false;
    return fail(errno);
  }
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* dir = ::opendir((base + "/fd").c_str());
  if (dir == nullptr) {
    // The process ended, or never existed, before its fd directory could be opened.
    if (errno == ENOENT || errno == ESRCH) return false;
    return fail(errno);
  }
  bool holds = false;
  while (!holds) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The link's target, as this process sees it: the same file when device and inode agree.
    struct stat st {};
    // stat follows the /proc link to the open file; a descriptor closed in the meantime, or one
    // that cannot be followed, is skipped.
    if (::stat((base + "/fd/" + std::string(name)).c_str(), &st) != 0) continue;
    if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    // The fdinfo text of that descriptor, read up to 64 KiB; an unreadable one counts as holding
    // no lock, and the loop ends at the first descriptor that does hold one.
    auto info = ReadFile(base + "/fdinfo/" + std::string(name), 64 * 1024);
    holds = info && listsExclusiveFlock(*info);
  }
  ::closedir(dir);
  return holds;
}

}  // namespace mirelock::platform
