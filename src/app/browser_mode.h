// Browser mode: the same backend without a window, serving the page on 127.0.0.1 only.
//
// Protocol (other tools rely on it; keep it stable):
//   prints  "Quillmere is serving on http://127.0.0.1:PORT/#token=TOKEN"
//   POST /invoke/<command>  JSON arguments as body -> 200 result | 400 error object or string
//                           with "X-Quillmere-Reply: ID" -> 202 at once, and the reply follows on
//                           the event streams as "invoke-reply" {id, ok, value | error}
//   GET  /events            Server-Sent Events: "event: <name>" / "data: <json>"
//   GET  anything else      the page's files
// Commands and events need "Authorization: Bearer TOKEN", the only way the token travels: it is
// printed in the fragment, which browsers never send, and the page keeps it. The page's files
// need no token. Every request names 127.0.0.1:PORT (or localhost:PORT) as its Host and comes
// from the same origin; no other page may frame this one.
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
