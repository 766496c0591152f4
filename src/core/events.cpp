/*
 * Queues events under one mutex, merging an incoming event into a waiting one where it can, and
 * hands the queue out in batches bounded by their stream output. Emitting output raises
 * m_stream_bytes; release() lowers it, at once for an Immediate batch and from delivered() for an
 * Acknowledged one. An Acknowledged batch needs its delivered() before the next take, because
 * m_in_flight_bytes holds the count of a single batch. Wake-ups and the flush callback run after
 * the mutex is released, so they may call back into the batcher.
 */
#include "core/events.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/text.h"

namespace qm {
namespace {

// Counts bytes, and only of a string `data`; anything else is 0, so a non-zero result also tells
// take_front() that `data` is a string.
std::size_t output_bytes(std::string_view name, const Json& payload) {
  if (!is_stream_output(name)) return 0;
  const auto data = payload.find("data");
  return data != payload.end() && data->is_string() ? data->get_ref<const std::string&>().size()
                                                    : 0;
}

void call_all(const std::vector<std::function<void()>>& wakes) {
  for (const auto& wake : wakes) wake();
}

}  // namespace

bool is_stream_output(std::string_view event) {
  return event == "terminal-output" || event == "log-stream-output";
}

bool EventBatcher::replace_progress(std::string_view event, Json& payload) {
  // A missing `done` reads as true, so such an event is queued on its own rather than merged.
  if (event != "transfer-progress" || payload.value("done", true)) return false;
  for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
    if (it->name != event ||
        it->payload.value("transferId", "") != payload.value("transferId", "")) {
      continue;
    }
    if (it->payload.value("done", true)) return false;
    // The update keeps the old event's place: progress, output, progress of one transfer leaves
    // the newer progress ahead of the output.
    it->payload = std::move(payload);
    return true;
  }
  return false;
}

bool EventBatcher::append_output(std::string_view event, Json& payload) {
  const auto session = payload.find("sessionId");
  const auto data = payload.find("data");
  if (session == payload.end() || !session->is_string() || data == payload.end() ||
      !data->is_string()) {
    return false;
  }
  const auto& id = session->get_ref<const std::string&>();
  for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
    const auto other = it->payload.find("sessionId");
    if (other == it->payload.end() || !other->is_string() ||
        other->get_ref<const std::string&>() != id) {
      continue;
    }
    // The session's last waiting event decides: output goes on after output, never after the
    // session's closing event.
    if (it->name != event) return false;
    auto& waiting = it->payload["data"];
    if (!waiting.is_string()) return false;
    waiting.get_ref<std::string&>() += data->get_ref<const std::string&>();
    return true;
  }
  return false;
}

void EventBatcher::emit(std::string_view event, Json payload) {
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    if (replace_progress(event, payload)) return;
    if (is_stream_output(event)) {
      // Counted before the append is tried, so that merged and queued output both weigh on the
      // backlog.
      m_stream_bytes += output_bytes(event, payload);
      if (append_output(event, payload)) return;
    }
    m_pending.push_back(Event{std::string(event), std::move(payload)});
    // While a batch is in flight no flush is asked for; delivered() finds the queue filled and
    // asks then.
    if (!m_flush_scheduled && !m_in_flight) {
      m_flush_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) m_schedule_flush();
}

bool EventBatcher::hold_back(std::function<void()> wake) {
  std::lock_guard lock(m_mutex);
  // At exactly the limit the producer may go on, and `wake` is dropped uncalled.
  if (m_stream_bytes <= kStreamBacklogBytes) return false;
  m_waiting.push_back(std::move(wake));
  return true;
}

std::vector<std::function<void()>> EventBatcher::release(std::size_t bytes) {
  m_stream_bytes -= std::min(bytes, m_stream_bytes);
  if (m_stream_bytes > kStreamBacklogBytes) return {};
  return std::exchange(m_waiting, {});
}

std::size_t EventBatcher::take_front(std::vector<Event>& batch, std::size_t max_stream_bytes) {
  std::size_t bytes = 0;
  std::size_t taken = 0;
  std::optional<Event> head;  // the front of the first output event over the limit
  for (; taken < m_pending.size(); ++taken) {
    auto& event = m_pending[taken];
    const std::size_t size = output_bytes(event.name, event.payload);
    // With a limit of 10, outputs of 6 and 8 bytes give the whole first and 4 bytes of the second;
    // the other 4 stay. Events of size 0 still pass once the limit is reached.
    if (size <= max_stream_bytes - bytes) {
      bytes += size;
      continue;
    }
    // Over the limit: the head of this event goes now (unless the batch is already full), the
    // rest waits in its place. Cut before a UTF-8 continuation byte, never inside a character;
    // an empty batch takes at least one character so that it always moves on.
    auto& data = event.payload["data"].get_ref<std::string&>();
    // Smaller than the event's size, since the test above failed, so data[cut] is in range.
    std::size_t cut = max_stream_bytes - bytes;
    while (cut > 0 && is_utf8_continuation(data[cut])) --cut;
    if (cut == 0 && taken == 0 && bytes == 0) {
      cut = 1;
      while (cut < data.size() && is_utf8_continuation(data[cut])) ++cut;
    }
    if (cut > 0) {
      std::string rest = data.substr(cut);
      data.resize(cut);
      // Copies the payload while it holds only the head, so both halves carry the same sessionId.
      head = Event{event.name, event.payload};
      data = std::move(rest);
      bytes += cut;
    }
    break;
  }
  const auto end = m_pending.begin() + static_cast<std::ptrdiff_t>(taken);
  batch.assign(std::make_move_iterator(m_pending.begin()), std::make_move_iterator(end));
  m_pending.erase(m_pending.begin(), end);
  if (head) batch.push_back(std::move(*head));
  return bytes;
}

std::vector<Event> EventBatcher::take_batch(Delivery delivery, std::size_t max_stream_bytes) {
  std::vector<Event> batch;
  std::vector<std::function<void()>> wakes;
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    m_flush_scheduled = false;
    const std::size_t bytes = take_front(batch, max_stream_bytes);
    // An empty batch is never in flight, so its owner owes no delivered() call.
    m_in_flight = delivery == Delivery::Acknowledged && !batch.empty();
    if (m_in_flight) {
      m_in_flight_bytes = bytes;
    } else {
      wakes = release(bytes);
      // What did not fit goes in the next batch.
      if (!m_pending.empty()) {
        m_flush_scheduled = true;
        schedule = true;
      }
    }
  }
  call_all(wakes);
  if (schedule) m_schedule_flush();
  return batch;
}

void EventBatcher::delivered() {
  bool schedule = false;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(m_mutex);
    m_in_flight = false;
    wakes = release(std::exchange(m_in_flight_bytes, 0));
    if (!m_pending.empty() && !m_flush_scheduled) {
      m_flush_scheduled = true;
      schedule = true;
    }
  }
  call_all(wakes);
  if (schedule) m_schedule_flush();
}

}  // namespace qm
