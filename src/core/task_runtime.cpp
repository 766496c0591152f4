/*
 * Keeps tasks in one queue and runs them on threads started when needed. spawn() queues a task,
 * then wakes an idle worker or starts a thread; worker_loop() takes tasks from the front and runs
 * them without the mutex. A worker that idles too long leaves its id in m_finished, and the next
 * spawn() joins it.
 */
#include "core/task_runtime.h"

#include <algorithm>

#include "core/secret.h"

namespace qm {

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options) : m_options(options) {}

TaskRuntime::~TaskRuntime() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // Moved out so the joins happen without the mutex, which the workers need in order to finish.
    workers = std::move(m_workers);
  }
  m_wake.notify_all();
  workers.clear();  // joins; queued tasks still run before the workers end
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(m_mutex);
  m_queue.push_back(std::move(task));
  reap_finished_locked();
  // The new task is already counted: with two tasks queued and one worker idle, a thread is
  // started.
  if (m_idle >= m_queue.size() || m_workers.size() >= m_options.max_workers) {
    m_wake.notify_one();
    return;
  }
  m_workers.emplace_back([this] { worker_loop(); });
}

std::size_t TaskRuntime::worker_count() const {
  std::lock_guard lock(m_mutex);
  return m_workers.size() - m_finished.size();
}

std::size_t TaskRuntime::idle_count() const {
  std::lock_guard lock(m_mutex);
  return m_idle;
}

void TaskRuntime::reap_finished_locked() {
  for (auto id : m_finished) {
    auto it = std::find_if(m_workers.begin(), m_workers.end(),
                           [id](const std::jthread& t) { return t.get_id() == id; });
    if (it != m_workers.end()) {
      // The worker listed its id under the mutex and never takes it again, so joining with the
      // lock held cannot deadlock.
      it->join();
      m_workers.erase(it);
    }
  }
  m_finished.clear();
}

void TaskRuntime::worker_loop() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (!m_queue.empty()) {
      auto task = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;      // release captures outside the lock
      wipe_stack_below();  // commands handle passwords
      lock.lock();
      continue;
    }
    if (m_stopping) return;
    ++m_idle;
    // Returns the condition's value, so a task queued just as the time runs out is still run.
    const bool woke = m_wake.wait_for(lock, m_options.idle_timeout,
                                      [this] { return m_stopping || !m_queue.empty(); });
    --m_idle;
    if (!woke) {
      // Idle for too long: leave, and let the next spawn join this thread.
      m_finished.push_back(std::this_thread::get_id());
      return;
    }
  }
}

}  // namespace qm
