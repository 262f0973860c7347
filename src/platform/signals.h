// Interrupt and termination requests to this process: SIGINT and SIGTERM on POSIX; on Windows
// console control events (Ctrl+C, Ctrl+Break, closing the console, log-off, shut-down), the
// stop event that RequestProcessStop (process.h) sets from another process, and the service
// manager's stop and shut-down requests (service.h).
#pragma once

#include "core/context.h"

namespace mirelock::platform {

// While alive, interrupt and termination requests no longer end the process: they are
// recorded and wake Wait. On Windows the watch owns this process's stop event, which only this
// user, administrators and the system account may set. The handlers in force before are restored on
// destruction. One watch at a time per process (a second one fails); create and destroy it on one
// thread.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // False when the handlers could not be installed (then requests keep their usual effect).
  bool Active() const { return active_; }
  // True once a request has arrived since the watch began.
  bool Requested() const;
  // Blocks until a request arrives (true; at once when one already has) or ctx is cancelled
  // or its deadline passes (false). One waiting thread at a time.
  bool Wait(const core::Context& ctx) const;

 private:
  bool active_ = false;
};

}  // namespace mirelock::platform
