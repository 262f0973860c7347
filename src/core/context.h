// Cancellation and deadlines for tasks and blocking calls. A Context is a stop token plus an
// optional deadline; it is cheap to copy and safe to read from any thread. Every wait and every
// blocking call of a long-lived task takes one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/duration.h"
#include "core/error.h"

namespace mirelock::core {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Never done.
  Context() = default;
  static Context Background() { return Context(); }
  // Done when `token` is stopped.
  explicit Context(std::stop_token token) : token_(std::move(token)) {}

  // A child that is also done at now + d (or at the parent's deadline, if earlier).
  Context WithTimeout(Duration d) const;
  Context WithDeadline(SteadyTime deadline) const;

  bool Cancelled() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }
  // Ok while not done; ErrCanceled or ErrDeadlineExceeded afterwards.
  Status Err() const;

  std::optional<SteadyTime> Deadline() const { return deadline_; }
  // Time left until the deadline; Duration::max() without one; zero when passed.
  Duration Remaining() const;
  const std::stop_token& token() const { return token_; }

  // Sleeps for d, waking early when the context is cancelled or its deadline passes.
  // Returns true when the whole duration elapsed.
  bool SleepFor(Duration d) const;

 private:
  friend class CancelSource;
  std::stop_token token_;
  std::optional<SteadyTime> deadline_;
  std::shared_ptr<void> link_;  // keeps a parent-to-child cancellation link alive
};

// Owns a cancellation: Cancel() makes context() (and every copy and child of it) done. A
// source made from a parent is also cancelled when the parent is.
class CancelSource {
 public:
  CancelSource();
  explicit CancelSource(const Context& parent);
  Context context() const { return ctx_; }
  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  Context ctx_;
};

}  // namespace mirelock::core
