// Fans events out to every connected Server-Sent Events stream of browser mode.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"

namespace qm {

class SseHub : public EventSink {
 public:
  class Subscription {
   public:
    // The next framed event ("event: ...\ndata: ...\n\n"), or nullopt after `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

   private:
    friend class SseHub;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_frames;
  };

  void emit(std::string_view event, Json payload) override;
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);

 private:
  std::mutex m_mutex;
  std::vector<std::shared_ptr<Subscription>> m_subscriptions;
};

}  // namespace qm
