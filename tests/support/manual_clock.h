// A clock that moves only when the test moves it, for code that takes a core::Clock: periodic
// loops, timeouts, elapsed times. A test waits until the code under test is asleep on the
// clock, advances it, and waits for the effect; nothing waits for real time to pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "core/clock.h"
#include "support/wait.h"

namespace mirelock::testing {

class ManualClock : public core::Clock {
 public:
  // Starts at wall time `wall`; steady time starts at the system's steady time now.
  explicit ManualClock(core::Time wall = core::Now());

  core::Time Now() const override;
  SteadyTime Steady() const override;
  // Blocks until Advance reaches `wake`, ctx is cancelled or ctx's (real) deadline passes. In
  // auto-advance mode it moves the clock to `wake` itself and returns at once.
  bool SleepUntil(const core::Context& ctx, SteadyTime wake) const override;

  // Moves wall and steady time forward by d and wakes the sleepers that came due.
  void Advance(core::Duration d);
  // Moves to the earliest wake time of a sleeper still waiting (after WaitForSleepers(1));
  // false when none was asleep within the timeout.
  bool AdvanceToNextWake(std::chrono::steady_clock::duration timeout = kEventTimeout);
  // Steps the wall clock alone, as an operator's clock change does; steady time stays.
  void SetWall(core::Time t);
  // Sleeps move time themselves instead of blocking: for code that only waits for time to
  // pass, where a test wants the waits recorded, not driven.
  void SetAutoAdvance(bool on);

  // Waits (in real time, up to timeout) until at least n threads sleep on a wake time that
  // is still ahead: after Advance, a sleeper that came due no longer counts, so this waits
  // for the code under test to finish its run and go back to sleep.
  bool WaitForSleepers(std::size_t n,
                       std::chrono::steady_clock::duration timeout = kEventTimeout) const;
  // Every sleep asked for so far, as the time from the clock's reading to the wake time.
  std::vector<core::Duration> Sleeps() const;

 private:
  std::size_t waitingLocked() const;  // sleepers with a wake time ahead; mu_ held

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  // mutable: an auto-advancing sleep moves time from the const SleepUntil.
  mutable core::Time wall_;                     // guarded by mu_
  mutable SteadyTime steady_;                   // guarded by mu_
  bool auto_ = false;                           // guarded by mu_
  mutable std::multiset<SteadyTime> sleepers_;  // wake times of blocked sleepers; guarded by mu_
  mutable std::vector<core::Duration> sleeps_;  // guarded by mu_
};

}  // namespace mirelock::testing
