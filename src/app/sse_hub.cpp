#include "app/sse_hub.h"

#include <algorithm>

namespace qm {

std::optional<std::string> SseHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_ready.wait_for(lock, timeout, [this] { return !m_frames.empty(); })) return std::nullopt;
  auto frame = std::move(m_frames.front());
  m_frames.pop_front();
  return frame;
}

void SseHub::emit(std::string_view event, Json payload) {
  // JSON text has no raw line breaks, so one data line carries the whole payload.
  std::string frame = "event: ";
  frame.append(event).append("\ndata: ").append(payload.dump()).append("\n\n");
  std::lock_guard lock(m_mutex);
  for (const auto& subscription : m_subscriptions) {
    {
      std::lock_guard queue_lock(subscription->m_mutex);
      subscription->m_frames.push_back(frame);
    }
    subscription->m_ready.notify_one();
  }
}

std::shared_ptr<SseHub::Subscription> SseHub::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(m_mutex);
  m_subscriptions.push_back(subscription);
  return subscription;
}

void SseHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(m_mutex);
  std::erase(m_subscriptions, subscription);
}

}  // namespace qm
