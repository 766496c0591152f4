// Turns backend events into Server-Sent Events frames ("event: <name>", "data: <json>") for
// browser mode's event streams.
//
//   SseHub hub;                                   // the event sink the commands get
//   hub.attach([&](std::string frame) { server.broadcast(std::move(frame)); },
//              [&] { return server.stream_backlog(); });
//   server.on_stream_progress([&] { hub.progressed(); });
//
// Events emitted while nothing is attached are dropped: no stream is open to receive them.
// Producers of stream output ask hold_back() before reading more, as with the window's bridge:
// while the slowest open stream is more than kStreamBacklogBytes behind, they wait, and the
// wake-up they left is called from progressed() once it has caught up (or from attach(), when
// the streams go away).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"

namespace qm {

class SseHub : public EventSink {
 public:
  using Output = std::function<void(std::string frame)>;
  // Bytes of frames given to Output that the slowest stream has not taken yet.
  using Backlog = std::function<std::size_t()>;

  void attach(Output output, Backlog backlog = nullptr);
  void emit(std::string_view event, Json payload) override;
  bool hold_back(std::function<void()> wake) override;
  // The streams have taken some of their backlog: wakes the held-back producers once it is small.
  void progressed();

 private:
  bool behind() const;

  std::mutex m_mutex;
  Output m_output;
  Backlog m_backlog;
  std::vector<std::function<void()>> m_waiting;
};

}  // namespace qm
