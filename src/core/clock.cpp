/*
 * Provides the real clock, whose sleeps end early once the context is done, along with saturating
 * time arithmetic and a fixed-period Ticker that works on any Clock.
 */
#include "core/clock.h"

#include <algorithm>

namespace mirelock::core {

namespace {

class SystemClockImpl final : public Clock {
 public:
  Time Now() const override { return core::Now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  // Returns true only when wake was reached while ctx was still live.
  bool SleepUntil(const Context& ctx, SteadyTime wake) const override {
    const auto now = std::chrono::steady_clock::now();
    // When the deadline has already passed there is no sleep; the result only reports whether ctx
    // is live.
    if (wake <= now) return !ctx.Done();
    // max() means no deadline: the call sleeps until ctx is done and always returns false.
    if (wake == SteadyTime::max()) {
      (void)ctx.SleepFor(Duration::max());
      return false;
    }
    return ctx.SleepFor(std::chrono::duration_cast<Duration>(wake - now));
  }
};

}  // namespace

Clock::SteadyTime SaturatedAdd(Clock::SteadyTime now, Duration d) {
  using D = Clock::SteadyTime::duration;
  if (d <= Duration::zero()) return now;
  // Checked before adding, so a huge d returns max() instead of overflowing.
  if (d >= Clock::SteadyTime::max() - now) return Clock::SteadyTime::max();
  return now + std::chrono::duration_cast<D>(d);
}

bool Clock::SleepFor(const Context& ctx, Duration d) const {
  return SleepUntil(ctx, SaturatedAdd(Steady(), d));
}

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

// A zero, negative or sub-tick period is raised to one steady tick, which keeps the division in
// Wait from ever dividing by zero.
Ticker::Ticker(const Clock& clock, Duration period)
    : clock_(clock),
      period_(std::max(std::chrono::duration_cast<Clock::SteadyTime::duration>(period),
                       Clock::SteadyTime::duration(1))),
      next_(SaturatedAdd(clock.Steady(), period_)) {}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  // Ticks that came due while the last run was still going are dropped, not caught up.
  // A tick due at the very moment the run ended counts as missed too.
  if (const auto now = clock_.Steady(); next_ <= now && next_ != Clock::SteadyTime::max()) {
    // With a period of 10s, next_ at 100s and now at 125s: missed = 25/10 + 1 = 3, so next_
    // becomes 130s.
    const auto missed = (now - next_) / period_ + 1;
    next_ = SaturatedAdd(next_, missed * period_);
  }
  if (!clock_.SleepUntil(ctx, next_)) return false;
  // Advances from the scheduled time rather than from now, so the time the caller's run takes
  // never makes the ticks drift.
  next_ = SaturatedAdd(next_, period_);
  return true;
}

}  // namespace mirelock::core
