/*
 * Tests TaskGroup and BoundedQueue. TaskGroup runs each spawned task with a Context that ends
 * either when the group is stopped or when the parent context is cancelled. Waiter records that a
 * task started and whether it ended because its Context was done. BoundedQueue has a fixed
 * capacity: TryPut never blocks, and Take waits until an entry arrives, the queue is closed, or
 * the stop token fires. WaitFor polls a condition for up to a bounded time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/task_group.h"
#include "support/wait.h"

namespace mirelock::core {
namespace {

using mirelock::testing::kEventTimeout;
using mirelock::testing::WaitFor;

// A task that runs until its Context is done, then notes that it saw the end.
struct Waiter {
  // These are atomics because the task thread writes them while the test thread reads them. Tests
  // wait on Started so that cancellation reaches a task that is already running.
  std::atomic<bool> Started{false};
  std::atomic<bool> SawDone{false};
  // The task sleeps for up to an hour on its Context. SawDone is true only if that sleep ended
  // because the Context finished.
  std::function<void(const Context&)> Task() {
    return [this](const Context& ctx) {
      Started = true;
      (void)ctx.SleepFor(std::chrono::hours(1));
      SawDone = ctx.Done();
    };
  }
};

TEST(TaskGroupTest, StopCancelsAndWaitsForEveryTask) {
  TaskGroup group;
  Waiter a, b;
  group.Spawn(Context::Background(), a.Task());
  group.Spawn(Context::Background(), b.Task());
  ASSERT_TRUE(WaitFor([&] { return a.Started && b.Started; }));
  group.Stop();
  // Stop returns only once each task has ended, and each ended because its Context did.
  EXPECT_TRUE(a.SawDone);
  EXPECT_TRUE(b.SawDone);
  group.Stop();  // a second stop finds nothing to do
}

// Only the parent is cancelled here, never the group. The promise is set after the Waiter returns,
// so the wait is bounded by kEventTimeout.
TEST(TaskGroupTest, ParentCancellationReachesTheTask) {
  TaskGroup group;
  CancelSource parent;
  Waiter w;
  std::promise<void> ended;
  group.Spawn(parent.context(), [&](const Context& ctx) {
    w.Task()(ctx);
    ended.set_value();
  });
  ASSERT_TRUE(WaitFor([&] { return w.Started.load(); }));
  parent.Cancel();
  ASSERT_EQ(ended.get_future().wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_TRUE(w.SawDone);
}

TEST(TaskGroupTest, NothingStartsOnceStopped) {
  std::atomic<bool> ran{false};
  {
    TaskGroup group;
    group.Stop();
    // A Spawn after Stop is dropped, so ran stays false even after the destructor runs.
    group.Spawn(Context::Background(), [&](const Context&) { ran = true; });
  }  // the destructor would have joined a started task
  EXPECT_FALSE(ran);
}

// All 200 increments are seen before Stop is called, so tasks run to completion without needing a
// stop.
TEST(TaskGroupTest, ManyShortTasksAllRunAndFinishedOnesDoNotBlockSpawn) {
  TaskGroup group;
  std::atomic<int> runs{0};
  for (int i = 0; i < 200; ++i) {
    group.Spawn(Context::Background(), [&](const Context&) { runs.fetch_add(1); });
  }
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 200; }));
  group.Stop();
  EXPECT_EQ(runs.load(), 200);
}

TEST(BoundedQueueTest, PutTakeCloseInOrder) {
  // A capacity of 2 with move-only values shows that entries are moved through the queue.
  BoundedQueue<std::unique_ptr<std::string>> q(2);
  std::stop_source never;
  EXPECT_TRUE(q.TryPut(std::make_unique<std::string>("a")));
  EXPECT_TRUE(q.TryPut(std::make_unique<std::string>("b")));
  EXPECT_FALSE(q.TryPut(std::make_unique<std::string>("full")));  // at capacity, never waits

  auto first = q.Take(never.get_token());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  // The earlier Take freed a slot, so the queue now holds "b" and "c".
  EXPECT_TRUE(q.TryPut(std::make_unique<std::string>("c")));  // room again

  q.Close();
  EXPECT_FALSE(q.TryPut(std::make_unique<std::string>("late")));
  // What was queued before the close is still handed out, then nothing.
  std::vector<std::string> rest;
  while (auto v = q.Take(never.get_token())) rest.push_back(**v);
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
}

// A stop that is already requested makes Take return empty even though 1 is still queued.
TEST(BoundedQueueTest, StopEndsTakeEvenWithEntriesLeft) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.TryPut(1));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(q.Take(stop.get_token()).has_value());
}

// The first Take blocks on an empty queue until TryPut(7). The second Take ends only because of
// the stop request.
TEST(BoundedQueueTest, TakeWaitsForAPutOrAStop) {
  BoundedQueue<int> q(4);
  std::stop_source stop;
  auto taken = std::async(std::launch::async, [&] { return q.Take(stop.get_token()); });
  ASSERT_TRUE(q.TryPut(7));
  ASSERT_EQ(taken.wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_EQ(taken.get(), std::optional<int>(7));

  auto stopped = std::async(std::launch::async, [&] { return q.Take(stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_FALSE(stopped.get().has_value());
}

}  // namespace
}  // namespace mirelock::core
