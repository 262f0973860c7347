// Waiting on an event instead of sleeping a guessed time: tests run on shared machines with a
// load average of 10, where any fixed sleep is sometimes too short.
#pragma once

#include <chrono>
#include <thread>

namespace mirelock::testing {

// Generous on purpose: a passing test never waits this long, a loaded machine still makes it.
inline constexpr std::chrono::seconds kEventTimeout{10};

// Polls pred until it holds or timeout passes; returns pred's last value.
template <typename Pred>
bool WaitFor(Pred&& pred, std::chrono::steady_clock::duration timeout = kEventTimeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace mirelock::testing
