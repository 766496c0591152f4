// Events pushed from the backend to the page ("terminal-output", "transfer-progress", ...).
//
// Producers call EventSink::emit from any thread. Front ends deliver events in batches:
// EventBatcher collects them and asks its owner to schedule one flush per wake-up, so a terminal
// printing fast does not flood the window's main loop with one script per event. An owner that
// learns when the page has run a batch takes it with Delivery::Acknowledged and calls
// delivered() then: until that, no new flush is scheduled, and a transfer's progress events
// waiting meanwhile collapse into its latest one, so a page that falls behind catches up at once
// instead of replaying every 128 KiB block.
//
// Stream output ("terminal-output", "log-stream-output": {sessionId, data}) waiting for the page
// is appended to the waiting event of the same session instead of queueing one more, so the
// page gets the bytes in order and whole, in few events. A fast producer asks hold_back() before
// it reads more: while the page is more than kStreamBacklogBytes behind, it stops reading (the
// SSH window then holds the server back) until the batcher calls the wake-up it left.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // For producers of stream output: true while the page is too far behind, and `wake` is then
  // called once it has caught up. A sink that never falls behind returns false.
  virtual bool hold_back(std::function<void()> wake) {
    static_cast<void>(wake);
    return false;
  }
};

enum class Delivery { Immediate, Acknowledged };

inline constexpr std::size_t kStreamBacklogBytes = 4 * 1024 * 1024;
// What a front end hands its page in one batch at most: a batch is run as one task on the page's
// main thread, and megabytes in one task leave clicks waiting for it.
inline constexpr std::size_t kStreamBytesPerBatch = 256 * 1024;

// Whether `event` carries stream output that may be appended to a waiting event.
bool is_stream_output(std::string_view event);

class EventBatcher : public EventSink {
 public:
  // `schedule_flush` is called once when the first event of a new batch arrives; the owner then
  // calls take_batch() (typically from its main loop) to receive the events queued since, in
  // order, with at most `max_stream_bytes` of stream output: an output event over the limit is
  // cut (between UTF-8 characters) and its rest stays first in the queue, with everything after
  // it, for the next batch, which is scheduled once this one is delivered.
  explicit EventBatcher(std::function<void()> schedule_flush)
      : m_schedule_flush(std::move(schedule_flush)) {}

  void emit(std::string_view event, Json payload) override;
  bool hold_back(std::function<void()> wake) override;
  std::vector<Event> take_batch(Delivery delivery = Delivery::Immediate,
                                std::size_t max_stream_bytes = SIZE_MAX);
  // The page has run the batch taken with Delivery::Acknowledged.
  void delivered();

 private:
  // Replaces the waiting progress event of the same transfer; false when there is none.
  bool replace_progress(std::string_view event, Json& payload);
  // Appends stream output to the waiting output event of its session; false when the session's
  // last waiting event is not one (or there is none).
  bool append_output(std::string_view event, Json& payload);
  // Moves the waiting events that fit in `max_stream_bytes` of stream output into `batch`;
  // returns the bytes of output taken.
  std::size_t take_front(std::vector<Event>& batch, std::size_t max_stream_bytes);
  // Takes `bytes` of stream output off the backlog; the wake-ups to call when it has drained.
  std::vector<std::function<void()>> release(std::size_t bytes);

  std::function<void()> m_schedule_flush;
  std::mutex m_mutex;
  std::vector<Event> m_pending;
  bool m_flush_scheduled = false;
  bool m_in_flight = false;
  std::size_t m_stream_bytes = 0;     // output waiting or in flight
  std::size_t m_in_flight_bytes = 0;  // of which in the batch the page is running
  std::vector<std::function<void()>> m_waiting;
};

}  // namespace qm
