/*
 * Implements a core::Clock whose wall and steady readings change only through Advance,
 * AdvanceToNextWake, SetWall or auto-advancing sleeps, all under mu_. A blocking SleepUntil puts
 * its wake time into sleepers_ and waits on cv_. Each clock move notifies cv_ so due sleepers
 * return, and each registration notifies it so WaitForSleepers sees the new sleeper.
 */
#include "support/manual_clock.h"

#include <algorithm>

namespace mirelock::testing {

ManualClock::ManualClock(core::Time wall)
    : wall_(wall), steady_(std::chrono::steady_clock::now()) {}

core::Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

ManualClock::SteadyTime ManualClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool ManualClock::SleepUntil(const core::Context& ctx, SteadyTime wake) const {
  std::unique_lock lock(mu_);
  // Records the requested length, zero for a wake time already past: steady at 10 s and wake at 12
  // s records 2 s.
  sleeps_.push_back(wake > steady_ ? std::chrono::duration_cast<core::Duration>(wake - steady_)
                                   : core::Duration::zero());
  if (auto_) {
    if (ctx.Done()) return false;
    if (wake > steady_) {
      // Wall time moves by the same amount as steady time, so both readings stay consistent.
      wall_ += std::chrono::duration_cast<core::Duration>(wake - steady_);
      steady_ = wake;
    }
    return true;
  }
  const auto it = sleepers_.insert(wake);
  cv_.notify_all();  // WaitForSleepers may be waiting for this one
  const auto due = [&] { return steady_ >= wake; };
  std::stop_token token = ctx.token();
  if (const auto deadline = ctx.Deadline()) {
    // Also returns when the context's stop token fires or its real deadline passes.
    cv_.wait_until(lock, token, *deadline, due);
  } else {
    cv_.wait(lock, token, due);
  }
  sleepers_.erase(it);
  cv_.notify_all();
  // True only when the clock reached wake and the context is not done.
  return due() && !ctx.Done();
}

void ManualClock::Advance(core::Duration d) {
  {
    std::lock_guard lock(mu_);
    wall_ += d;
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  cv_.notify_all();
}

bool ManualClock::AdvanceToNextWake(std::chrono::steady_clock::duration timeout) {
  if (!WaitForSleepers(1, timeout)) return false;
  {
    std::lock_guard lock(mu_);
    // upper_bound skips sleepers already due (wake <= steady_), so the clock moves strictly
    // forward to the earliest pending wake.
    const auto next = sleepers_.upper_bound(steady_);
    if (next == sleepers_.end()) return false;
    wall_ += std::chrono::duration_cast<core::Duration>(*next - steady_);
    steady_ = *next;
  }
  cv_.notify_all();
  return true;
}

void ManualClock::SetWall(core::Time t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_ = on;
}

std::size_t ManualClock::waitingLocked() const {
  // Counts only wake times strictly ahead of steady_, matching what AdvanceToNextWake can advance
  // to.
  return static_cast<std::size_t>(std::distance(sleepers_.upper_bound(steady_), sleepers_.end()));
}

bool ManualClock::WaitForSleepers(std::size_t n,
                                  std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waitingLocked() >= n; });
}

std::vector<core::Duration> ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace mirelock::testing
