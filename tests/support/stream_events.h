// An event sink that keeps the stream events of live sessions, per session id, and lets a test
// wait for what it expects (on the events themselves, never on a fixed sleep):
//
//   test::StreamEvents events{"log-stream-output", "log-stream-closed"};
//   EXPECT_TRUE(events.output_shows(id, "tick "));
//   EXPECT_EQ(events.closed_reason(id), "Live log stream stopped");
//
// Other events are ignored. Output after the closing event, or a second closing event, fails
// the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"

namespace qm::test {

class StreamEvents : public EventSink {
 public:
  using Ready =
      std::function<bool(const std::string& output, const std::optional<std::string>& closed)>;

  StreamEvents(std::string output_event, std::string closed_event,
               std::chrono::seconds patience = std::chrono::seconds(30))
      : m_output_event(std::move(output_event)),
        m_closed_event(std::move(closed_event)),
        m_patience(patience) {}

  void emit(std::string_view event, Json payload) override {
    if (event != m_output_event && event != m_closed_event) return;
    std::lock_guard lock(m_mutex);
    auto& session = m_sessions[payload.value("sessionId", "")];
    if (event == m_output_event) {
      EXPECT_FALSE(session.closed) << "output after " << m_closed_event;
      session.output += payload.value("data", "");
      ++session.output_events;
    } else {
      EXPECT_FALSE(session.closed) << m_closed_event << " sent twice";
      session.closed = payload.value("data", "");
    }
    m_changed.notify_all();
  }

  // Waits until `ready` holds for the session's output and closing reason.
  bool wait(const std::string& id, const Ready& ready) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, m_patience, [&] {
      const auto& session = m_sessions[id];
      return ready(session.output, session.closed);
    });
  }
  bool output_shows(const std::string& id, std::string_view text) {
    return wait(id, [&](const std::string& output, const auto&) {
      return output.find(text) != std::string::npos;
    });
  }
  // The reason the session closed with, or "(not closed)" after the patience ran out.
  std::string closed_reason(const std::string& id) {
    std::string reason = "(not closed)";
    wait(id, [&](const std::string&, const std::optional<std::string>& closed) {
      if (closed) reason = *closed;
      return closed.has_value();
    });
    return reason;
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return m_sessions[id].output;
  }

 private:
  struct Session {
    std::string output;
    std::size_t output_events = 0;
    std::optional<std::string> closed;
  };
  std::string m_output_event;
  std::string m_closed_event;
  std::chrono::seconds m_patience;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, Session> m_sessions;
};

}  // namespace qm::test
