// The table of commands the page can call, in the order the dispatcher tests their names.
// Each subsystem's commands join it here as they are built.
#pragma once

#include "app/app_state.h"
#include "core/dispatcher.h"
#include "core/events.h"

namespace qm {

void register_commands(Dispatcher& dispatcher, AppState& state, EventSink& events);

}  // namespace qm
