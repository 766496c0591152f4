#include "app/sse_hub.h"

#include <utility>

namespace qm {

void SseHub::attach(Output output, Backlog backlog) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(m_mutex);
    m_output = std::move(output);
    m_backlog = std::move(backlog);
    // Whatever they were waiting for has gone with the old streams.
    if (!behind()) wakes = std::exchange(m_waiting, {});
  }
  for (const auto& wake : wakes) wake();
}

void SseHub::emit(std::string_view event, Json payload) {
  // JSON text has no raw line breaks, so one data line carries the whole payload.
  std::string frame = "event: ";
  frame.append(event).append("\ndata: ").append(payload.dump()).append("\n\n");
  std::lock_guard lock(m_mutex);
  if (m_output) m_output(std::move(frame));
}

bool SseHub::behind() const {
  return m_output && m_backlog && m_backlog() > kStreamBacklogBytes;
}

bool SseHub::hold_back(std::function<void()> wake) {
  std::lock_guard lock(m_mutex);
  if (!behind()) return false;
  m_waiting.push_back(std::move(wake));
  return true;
}

void SseHub::progressed() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(m_mutex);
    if (m_waiting.empty() || behind()) return;
    wakes = std::exchange(m_waiting, {});
  }
  for (const auto& wake : wakes) wake();
}

}  // namespace qm
