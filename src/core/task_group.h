// Background tasks of one owner: each runs on a std::jthread with a Context that is done when
// the parent Context is or when the group stops. Finished tasks are reaped as new ones start, so
// the group holds about as many threads as are still running.
//
// Threads: Spawn and Stop may be called from any thread, at the same time. A task must not call
// Stop of its own group (it would wait for itself).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/context.h"

namespace mirelock::core {

class TaskGroup {
 public:
  TaskGroup();  // out of line, where Task is complete
  // Stops the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Does nothing once stopped.
  void Spawn(const Context& parent, std::function<void(const Context&)> task);
  // Cancels every task's Context and waits for each to end. Idempotent.
  void Stop();

 private:
  struct Task;
  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
};

}  // namespace mirelock::core
