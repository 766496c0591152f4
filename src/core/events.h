// Events pushed from the backend to the page ("terminal-output", "transfer-progress", ...).
//
// Producers call EventSink::emit from any thread. Front ends deliver events in batches:
// EventBatcher collects them and asks its owner to schedule one flush per wake-up, so a terminal
// printing fast does not flood the window's main loop with one script per event. An owner that
// learns when the page has run a batch takes it with Delivery::Acknowledged and calls
// delivered() then: until that, no new flush is scheduled, and a transfer's progress events
// waiting meanwhile collapse into its latest one, so a page that falls behind catches up at once
// instead of replaying every 128 KiB block.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qm {

struct Event {
  std::string name;
  Json payload;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

enum class Delivery { Immediate, Acknowledged };

class EventBatcher : public EventSink {
 public:
  // `schedule_flush` is called once when the first event of a new batch arrives; the owner then
  // calls take_batch() (typically from its main loop) to receive every event queued since.
  explicit EventBatcher(std::function<void()> schedule_flush)
      : m_schedule_flush(std::move(schedule_flush)) {}

  void emit(std::string_view event, Json payload) override;
  std::vector<Event> take_batch(Delivery delivery = Delivery::Immediate);
  // The page has run the batch taken with Delivery::Acknowledged.
  void delivered();

 private:
  // Replaces the waiting progress event of the same transfer; false when there is none.
  bool replace_progress(std::string_view event, Json& payload);

  std::function<void()> m_schedule_flush;
  std::mutex m_mutex;
  std::vector<Event> m_pending;
  bool m_flush_scheduled = false;
  bool m_in_flight = false;
};

}  // namespace qm
