// Turns backend events into Server-Sent Events frames ("event: <name>", "data: <json>") for
// browser mode's event streams.
//
//   SseHub hub;                                   // the event sink the commands get
//   hub.attach([&](std::string frame) { server.broadcast(std::move(frame)); });
//
// Events emitted while nothing is attached are dropped: no stream is open to receive them.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/events.h"

namespace qm {

class SseHub : public EventSink {
 public:
  using Output = std::function<void(std::string frame)>;

  void attach(Output output);
  void emit(std::string_view event, Json payload) override;

 private:
  std::mutex m_mutex;
  Output m_output;
};

}  // namespace qm
