// A first-in, first-out queue of at most `capacity` entries between threads. TryPut never waits
// and fails when the queue is full or closed; Take waits for an entry, the queue's closing or
// `stop`. Once `stop` is requested Take gives nothing, even while entries remain. Safe for any
// number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace mirelock::core {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  bool TryPut(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The wait reports the predicate even when `stop` ended it: ask `stop` itself.
    cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    if (stop.stop_requested() || items_.empty()) return std::nullopt;  // stopped or closed
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // Later puts fail; Take hands out what is left, then nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace mirelock::core
