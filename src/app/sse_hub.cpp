#include "app/sse_hub.h"

namespace qm {

void SseHub::attach(Output output) {
  std::lock_guard lock(m_mutex);
  m_output = std::move(output);
}

void SseHub::emit(std::string_view event, Json payload) {
  // JSON text has no raw line breaks, so one data line carries the whole payload.
  std::string frame = "event: ";
  frame.append(event).append("\ndata: ").append(payload.dump()).append("\n\n");
  std::lock_guard lock(m_mutex);
  if (m_output) m_output(std::move(frame));
}

}  // namespace qm
