// The window's event path for a benchmark, without the window (see PageSide below).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/events.h"

namespace qm::bench {

// The window's event path without the window: a consumer thread takes each batch as the main
// loop would, turns it into the script's JSON text and acknowledges it.
class PageSide {
 public:
  // Counts the output of `output_event` and the sessions that sent `closed_event`.
  PageSide(std::string output_event, std::string closed_event)
      : m_output_event(std::move(output_event)),
        m_closed_event(std::move(closed_event)),
        m_batcher([this] {
          std::lock_guard lock(m_mutex);
          m_flush = true;
          m_wake.notify_one();
        }),
        m_consumer([this](std::stop_token stop) { consume(stop); }) {}
  ~PageSide() {
    m_consumer.request_stop();
    m_wake.notify_one();
  }
  qm::EventSink& sink() { return m_batcher; }

  // Waits until `ready(output, closed)` holds.
  template <class Ready>
  void wait(Ready&& ready) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return ready(m_output, m_closed); });
  }
  void reset() {
    std::lock_guard lock(m_mutex);
    m_output.clear();
    m_output_bytes = 0;
    m_closed = 0;
  }
  // Keeps up to `bytes` of output for wait() (64 KiB unless told otherwise).
  void keep(std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_keep = bytes;
  }
  std::size_t output_bytes() {
    std::lock_guard lock(m_mutex);
    return m_output_bytes;
  }

 private:
  void consume(std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_flush || stop.stop_requested(); });
        if (stop.stop_requested()) return;
        m_flush = false;
      }
      auto batch = m_batcher.take_batch(qm::Delivery::Acknowledged);
      qm::Json list = qm::Json::array();
      for (auto& event : batch) list.push_back(qm::Json::array({event.name, event.payload}));
      const std::string script = list.dump();
      {
        std::lock_guard lock(m_mutex);
        for (const auto& event : batch) {
          if (event.name == m_closed_event) ++m_closed;
          if (event.name != m_output_event) continue;
          const auto& data = event.payload["data"].get_ref<const std::string&>();
          m_output_bytes += data.size();
          if (m_output.size() < m_keep) m_output += data;
        }
        m_changed.notify_all();
      }
      static_cast<void>(script);
      m_batcher.delivered();
    }
  }

  std::string m_output_event;
  std::string m_closed_event;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_changed;
  bool m_flush = false;
  std::string m_output;
  std::size_t m_output_bytes = 0;
  std::size_t m_keep = 65536;
  int m_closed = 0;
  qm::EventBatcher m_batcher;
  std::jthread m_consumer;
};

}  // namespace qm::bench
