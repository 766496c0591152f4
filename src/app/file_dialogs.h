// The window's native open and save dialogs, for the page's uploads and downloads.
//
//   if (is_file_dialog(operation)) {
//     show_file_dialog(window, operation, suggested_name, [](Json chosen) { ... });
//   }
//
// The page asks through windowControl (js/bridge.js): "chooseFiles" (several files to upload),
// "chooseFolder" (one folder, to upload or to download into) and "chooseSaveFile" (where to save
// a download; the value is the suggested name). The dialog is modal to the window but does not
// block the main loop; `done` runs once with the chosen paths (an array; empty when the user
// cancelled) on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "core/json.h"

namespace qm {

[[nodiscard]] bool is_file_dialog(const std::string& operation);

void show_file_dialog(GtkWindow* parent, const std::string& operation,
                      const std::string& suggested_name, std::function<void(Json chosen)> done);

}  // namespace qm
