/*
 * Runs small tasks on a runtime whose workers start on demand, are reused when idle and leave
 * after a timeout. Latches, promises and atomic counters let each test wait for a known state
 * before it looks at the worker counts.
 */
#include "core/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, RunsBlockedTasksSideBySide) {
  TaskRuntime runtime;
  constexpr int kTasks = 16;
  std::latch all_started(kTasks);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&, released] {
      all_started.count_down();
      released.wait();
      ++finished;
    });
  }
  // Every task blocks until all have started: only possible if each got its own worker.
  all_started.wait();
  // Frees all tasks at once. The loop that follows keeps this frame alive until each has counted
  // itself, because they use its locals by reference.
  release.set_value();
  while (finished < kTasks) std::this_thread::sleep_for(1ms);
}

TEST(TaskRuntime, ReusesIdleWorkersAndLetsThemGo) {
  TaskRuntime runtime(TaskRuntime::Options{.max_workers = 8, .idle_timeout = 50ms});
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    runtime.spawn([&] { done.set_value(); });
    // The promise is fulfilled before the worker is idle again, hence the extra wait on
    // idle_count(): without it the next spawn could start a second worker and break the count of
    // 1.
    done.get_future().wait();
    while (runtime.idle_count() == 0) std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(runtime.worker_count(), 1u);  // an idle worker takes the next task
  // Four times the idle timeout, so the worker has time to leave.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runtime.worker_count(), 0u);
  std::promise<void> again;
  runtime.spawn([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TaskRuntime, QueuesBeyondTheCapAndStillRunsEverything) {
  TaskRuntime runtime(TaskRuntime::Options{.max_workers = 2, .idle_timeout = 1s});
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) runtime.spawn([&] { ++ran; });
  while (ran < 50) std::this_thread::sleep_for(1ms);
  EXPECT_LE(runtime.worker_count(), 2u);
}

}  // namespace
}  // namespace qm
