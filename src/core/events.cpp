#include "core/events.h"

namespace qm {

bool EventBatcher::replace_progress(std::string_view event, Json& payload) {
  if (event != "transfer-progress" || payload.value("done", true)) return false;
  for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
    if (it->name != event ||
        it->payload.value("transferId", "") != payload.value("transferId", "")) {
      continue;
    }
    if (it->payload.value("done", true)) return false;
    it->payload = std::move(payload);
    return true;
  }
  return false;
}

void EventBatcher::emit(std::string_view event, Json payload) {
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    if (replace_progress(event, payload)) return;
    m_pending.push_back(Event{std::string(event), std::move(payload)});
    if (!m_flush_scheduled && !m_in_flight) {
      m_flush_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) m_schedule_flush();
}

std::vector<Event> EventBatcher::take_batch(Delivery delivery) {
  std::lock_guard lock(m_mutex);
  m_flush_scheduled = false;
  m_in_flight = delivery == Delivery::Acknowledged && !m_pending.empty();
  return std::exchange(m_pending, {});
}

void EventBatcher::delivered() {
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    m_in_flight = false;
    if (!m_pending.empty() && !m_flush_scheduled) {
      m_flush_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) m_schedule_flush();
}

}  // namespace qm
