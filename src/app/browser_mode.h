// Browser mode: the same backend without a window, serving the page on 127.0.0.1 only.
//
// Protocol (other tools rely on it; keep it stable):
//   prints  "Quillmere is serving on http://127.0.0.1:PORT/?token=TOKEN"
//   POST /invoke/<command>  JSON arguments as body -> 200 result | 400 error object or string
//   GET  /events            Server-Sent Events: "event: <name>" / "data: <json>"
// Every request carries the token (a cookie set when the page is opened with ?token=, or
// "Authorization: Bearer TOKEN"), names 127.0.0.1:PORT (or localhost:PORT) as its Host, and
// comes from the same origin.
#pragma once

#include <cstdint>
#include <string>

#include "core/dispatcher.h"
#include "core/events.h"

namespace qm {

class SseHub;

struct ServeOptions {
  std::uint16_t port = 0;  // 0 picks a free port
};

// Serves until SIGINT or SIGTERM; returns the process exit code.
int run_browser_mode(Dispatcher& dispatcher, SseHub& events, const ServeOptions& options);

}  // namespace qm
