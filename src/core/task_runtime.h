// The task runtime: runs command bodies, which block on SQLite, files and SSH.
//
// Every task gets a worker at once: an idle worker if there is one, otherwise a new thread, up to
// a generous cap. So one slow server never delays a command for another. Workers that stay idle
// for a while end; the destructor waits for running tasks to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class TaskRuntime {
 public:
  struct Options {
    std::size_t max_workers = 256;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  };

  TaskRuntime();
  explicit TaskRuntime(Options options);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);

  // Threads alive now (running or idle), and those waiting for work; for tests and diagnostics.
  std::size_t worker_count() const;
  std::size_t idle_count() const;

 private:
  void worker_loop();
  void reap_finished_locked();

  Options m_options;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::jthread> m_workers;
  std::vector<std::thread::id> m_finished;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

}  // namespace qm
