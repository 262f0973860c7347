/*
 * Turns SIGINT and SIGTERM into a recorded request and a byte on a non-blocking self-pipe, so a
 * thread blocked in Wait wakes. The constructor claims the single process-wide slot, makes the
 * pipe and installs the handler, saving the old actions; the destructor restores them and closes
 * the pipe. Context cancellation wakes Wait through the same pipe.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stop_token>

namespace mirelock::platform {
namespace {

// State shared with the signal handler: only lock-free atomics and a pipe descriptor.
std::atomic<bool> inUse{false};
std::atomic<bool> requested{false};
// -1 outside a watch, so a signal arriving then only sets requested.
std::atomic<int> wakeWrite{-1};
int wakeRead = -1;
struct sigaction oldInt {};
struct sigaction oldTerm {};

// Uses only atomics and write, which may be called from a signal handler, and restores errno so
// that the interrupted code does not see the write's error.
extern "C" void onRequest(int) {
  const int saved = errno;
  requested.store(true);
  const int fd = wakeWrite.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

void wake() {
  const int fd = wakeWrite.load();
  if (fd >= 0) {
    const char b = 0;
    (void)!::write(fd, &b, 1);
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  // exchange claims the slot; a second watch finds it taken and stays inactive.
  if (inUse.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    inUse = false;
    return;
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  requested = false;
  struct sigaction sa {};
  sa.sa_handler = onRequest;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets blocking calls elsewhere resume after the handler instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  active_ = true;
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  // The descriptor is taken out before closing, so the handler and wake see -1 from then on.
  const int w = wakeWrite.exchange(-1);
  ::close(w);
  ::close(wakeRead);
  wakeRead = -1;
  inUse = false;
}

bool InterruptWatch::Requested() const { return active_ && requested.load(); }

bool InterruptWatch::Wait(const core::Context& ctx) const {
  if (!active_) {
    // Nothing to watch: a request ends the process as usual, so only the context can end this.
    while (ctx.SleepFor(std::chrono::hours(1))) {
    }
    return false;
  }
  // Cancellation writes a byte to the pipe, so poll returns and the loop sees ctx.Done().
  std::stop_callback onStop(ctx.token(), wake);
  for (;;) {
    if (requested.load()) return true;
    if (ctx.Done()) return false;
    int timeoutMs = -1;
    if (ctx.Deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining()).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd p{wakeRead, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) > 0) {
      char buf[64];
      // Empties the pipe so that the next poll blocks; requested, not the bytes, tells a signal
      // from a cancellation wake.
      while (::read(wakeRead, buf, sizeof buf) > 0) {
      }
    }
  }
}

}  // namespace mirelock::platform
