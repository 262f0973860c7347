/*
 * Contexts are values: WithTimeout and WithDeadline copy the receiver and can only move its
 * deadline earlier, and CancelSource ties a stop_source to the context it hands out. Deadlines and
 * sleeps read std::chrono::steady_clock directly, and cancellation reaches a sleeping thread
 * through its stop_token.
 */
#include "core/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace mirelock::core {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

Context Context::WithTimeout(Duration d) const {
  const auto now = std::chrono::steady_clock::now();
  const auto max = SteadyTime::max();
  const SteadyTime at =
      d >= max - now ? max : now + std::chrono::duration_cast<SteadyTime::duration>(d);
  return WithDeadline(at);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c = *this;
  // The earlier deadline wins, so a child can shorten its parent's deadline but never extend it.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Status Context::Err() const {
  if (Cancelled()) return Fail(ErrCanceled);
  if (Expired()) return Fail(ErrDeadlineExceeded);
  return {};
}

Duration Context::Remaining() const {
  if (!deadline_) return Duration::max();
  const auto now = std::chrono::steady_clock::now();
  if (now >= *deadline_) return Duration(0);
  return std::chrono::duration_cast<Duration>(*deadline_ - now);
}

bool Context::SleepFor(Duration d) const {
  if (Done()) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto wake = d >= SteadyTime::max() - now
                        ? SteadyTime::max()
                        : now + std::chrono::duration_cast<SteadyTime::duration>(d);
  // When the deadline comes first, the sleep ends there and reports false: asking for 10s with 2s
  // left waits 2s, then returns false.
  const bool full = !deadline_ || wake <= *deadline_;
  const auto until = full ? wake : *deadline_;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (token_.stop_possible()) {
    std::stop_token tok = token_;
    // The predicate is always false, so the wait ends only on a stop request or at `until`, and
    // spurious wakeups loop back.
    cv.wait_until(lock, tok, until, [] { return false; });
  } else {
    cv.wait_until(lock, until, [] { return false; });
  }
  return full && !Cancelled();
}

CancelSource::CancelSource() { ctx_.token_ = source_.get_token(); }

CancelSource::CancelSource(const Context& parent) {
  ctx_ = parent;
  ctx_.token_ = source_.get_token();
  if (parent.token().stop_possible()) {
    using Callback = std::stop_callback<std::function<void()>>;
    std::stop_source src = source_;
    // The callback owns a copy of the source and lives in link_, which every copy of ctx_ shares.
    // The parent therefore keeps cancelling this source while any copy exists, and a parent that
    // is already stopped runs the callback at once.
    ctx_.link_ = std::make_shared<Callback>(
        parent.token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  }
}

}  // namespace mirelock::core
