// A child process that holds the exclusive lock of platform::LockFile on a file (flock on
// POSIX) until it is signalled: a stand-in for another process that owns the lock, such as
// a running agent. Reaped by the destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace mirelock::testing {

class LockHolder {
 public:
  // Returns once the child holds the lock (or could not take it: pid() is then -1).
  explicit LockHolder(const std::filesystem::path& lockPath) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string path = lockPath.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and the end of the child.
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const char b = 1;
      (void)!::write(ready[1], &b, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char b = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool ok = pid_ > 0 && ::poll(&p, 1, 60'000) == 1 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    if (!ok) Kill();
  }
  ~LockHolder() { Kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  int pid() const { return pid_; }

  // The signal that ended the child (0 when it ended otherwise).
  int WaitForSignal() {
    if (pid_ <= 0) return 0;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace mirelock::testing
