// The clock that timed code reads and waits on, injected so that tests can move time by hand
// instead of waiting for it. Wall time is for what is recorded and shown; steady time is for
// periods and elapsed times, immune to clock steps. Context deadlines stay on the system's
// steady clock: they bound real I/O, which no test clock can hurry.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/duration.h"
#include "core/time.h"

namespace mirelock::core {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Wall-clock time.
  virtual Time Now() const = 0;
  // Monotonic time.
  virtual SteadyTime Steady() const = 0;
  // Waits until Steady() reaches `wake`, waking early when ctx is cancelled or its deadline
  // passes. True when `wake` was reached with ctx still live. Safe from any thread.
  virtual bool SleepUntil(const Context& ctx, SteadyTime wake) const = 0;

  // SleepUntil(Steady() + d); a duration too long to add waits until ctx is done.
  bool SleepFor(const Context& ctx, Duration d) const;
};

// The system's wall and steady clocks, and Context::SleepFor's wait. Lives for the process.
const Clock& SystemClock();

// clock, or SystemClock() when null: for components whose clock is an optional dependency.
inline const Clock& OrSystem(const Clock* clock) { return clock ? *clock : SystemClock(); }

// now + d without overflow: SteadyTime::max() when the sum does not fit.
Clock::SteadyTime SaturatedAdd(Clock::SteadyTime now, Duration d);

// A fixed schedule for a periodic task: tick k is due k periods after the ticker was made.
// Wait() returns at each tick; a run that outlasts its period drops the ticks that fell in
// it, and the next tick keeps the schedule (it comes at the next due time after the run
// ended, never at once to catch up). One ticker belongs to one task thread.
//
//   Ticker every(clock, 30s);
//   while (every.Wait(ctx)) runOnce();
class Ticker {
 public:
  // period must be positive; a smaller one counts as one nanosecond.
  Ticker(const Clock& clock, Duration period);

  // Waits for the next tick; false, at once, when ctx is done (the task should then end).
  bool Wait(const Context& ctx);

  // When the next tick is due.
  Clock::SteadyTime Next() const { return next_; }

 private:
  const Clock& clock_;
  Clock::SteadyTime::duration period_;
  Clock::SteadyTime next_;
};

}  // namespace mirelock::core
