#include "core/events.h"

namespace qm {

void EventBatcher::emit(std::string_view event, Json payload) {
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    m_pending.push_back(Event{std::string(event), std::move(payload)});
    if (!m_flush_scheduled) {
      m_flush_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) m_schedule_flush();
}

std::vector<Event> EventBatcher::take_batch() {
  std::lock_guard lock(m_mutex);
  m_flush_scheduled = false;
  return std::exchange(m_pending, {});
}

}  // namespace qm
