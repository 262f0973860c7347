// An Asio timer on an injected core::Clock, for the engine's waits (tarpit delays, connection
// deadlines, the accept back-off). Internal to the engine (this header includes Asio).
//
// On the system clock it is a plain steady timer: core::Clock::SteadyTime is the steady
// clock's time point, so a wait costs what a steady_timer's costs. On any other clock (a test's,
// which moves by hand) a wait sleeps at most kOtherClockPoll of real time at a time and checks
// the clock again, so that moving the clock is seen within that time. Not thread-safe: one
// timer is used on one strand, like the steady timer it wraps.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <utility>

#include "core/clock.h"
#include "core/duration.h"

namespace mirelock::honeypot {

class ClockTimer {
 public:
  using TimePoint = core::Clock::SteadyTime;
  static constexpr auto kOtherClockPoll = std::chrono::milliseconds(2);

  ClockTimer(const boost::asio::any_io_executor& ex, const core::Clock& clock)
      : timer_(ex), clock_(clock), system_(&clock == &core::SystemClock()) {}

  const core::Clock& clock() const { return clock_; }
  TimePoint now() const { return clock_.Steady(); }

  // As steady_timer's: a wait still pending ends with operation_aborted.
  void expires_at(TimePoint t) {
    expiry_ = t;
    if (system_) {
      timer_.expires_at(t);
    } else {
      (void)cancel();
    }
  }
  void expires_after(core::Duration d) { expires_at(core::SaturatedAdd(now(), d)); }
  std::size_t cancel() {
    ++cancels_;  // only read off the system clock
    return timer_.cancel();
  }

  // Completes with no error once the clock reaches the expiry, with operation_aborted when
  // cancelled first. The handler's signature is void(error_code).
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { wait(std::move(handler)); }, token);
  }

 private:
  template <typename Handler>
  void wait(Handler handler) {
    if (system_) {
      timer_.async_wait(std::move(handler));
      return;
    }
    poll(std::move(handler), cancels_);
  }

  // One bounded real-time sleep of a wait begun when cancel() had been called `cancels` times.
  template <typename Handler>
  void poll(Handler handler, std::size_t cancels) {
    using Span = TimePoint::duration;
    const Span left = expiry_ - now();
    timer_.expires_after(std::clamp(left, Span::zero(), Span(kOtherClockPoll)));
    timer_.async_wait(
        [this, cancels, handler = std::move(handler)](boost::system::error_code ec) mutable {
          // ec first: once the timer has been destroyed only the error may be looked at. A cancel
          // that came after this sleep had expired must still end the wait.
          if (!ec && cancels_ != cancels) ec = boost::asio::error::operation_aborted;
          if (!ec && now() < expiry_) {
            poll(std::move(handler), cancels);
            return;
          }
          std::move(handler)(ec);
        });
  }

  boost::asio::steady_timer timer_;
  const core::Clock& clock_;
  const bool system_;
  TimePoint expiry_{};       // used off the system clock
  std::size_t cancels_ = 0;  // calls of cancel(), and of expires_at, off the system clock
};

}  // namespace mirelock::honeypot
