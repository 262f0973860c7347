/*
 * Runs each spawned function on its own std::jthread, where a stop request cancels a Context
 * derived from the caller's. Spawn first moves finished tasks out of the list and joins them after
 * the lock is released. Stop takes the whole list, requests every stop, then joins each thread.
 */
#include "core/task_group.h"

#include <atomic>
#include <stop_token>
#include <thread>
#include <utility>

namespace mirelock::core {

struct TaskGroup::Task {
  std::atomic<bool> Done{false};
  std::jthread Thread;
};

void TaskGroup::Spawn(const Context& parent, std::function<void(const Context&)> task) {
  // Declared before the lock, so it is destroyed, and its threads joined, only after the lock is
  // released.
  std::list<std::unique_ptr<Task>> finished;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->Done) {
      finished.splice(finished.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
  auto t = std::make_unique<Task>();
  Task* raw = t.get();
  raw->Thread = std::jthread([raw, parent, task = std::move(task)](std::stop_token stop) {
    CancelSource cancel(parent);
    std::stop_callback onStop(stop, [&cancel] { cancel.Cancel(); });
    task(cancel.context());
    raw->Done = true;
  });
  tasks_.push_back(std::move(t));
  // `finished` joins its threads (already at their end) as it goes out of scope.
}

TaskGroup::TaskGroup() = default;
TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::Stop() {
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t->Thread.request_stop();
  for (auto& t : tasks) {
    if (t->Thread.joinable()) t->Thread.join();
  }
}

}  // namespace mirelock::core
