// An immutable value that readers take as a snapshot while a writer replaces it whole (the
// compiled CVE signatures, the custom banners). The writer builds the next value outside any
// lock; the lock here guards only a pointer copy or swap, so a reader never waits for a
// writer's work, and the old value is freed outside it. Not std::atomic<std::shared_ptr>:
// libstdc++ 12 releases that type's internal lock after a load with a relaxed store, a data
// race the thread sanitizer reports.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace mirelock::core {

template <typename T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      value_.swap(next);
    }
    // `next` now holds the old value, released here without the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace mirelock::core
