// Start-up: everything that exists before the page makes its first call.
//
// resolve_data_dir() finds the per-user data folder; start_up() prepares it, opens and migrates
// the database and returns the application state. Every step is idempotent, so a second start
// repeats them all. A failure is one sentence; the front end then ends the process with
// "error while running Quillmere application" and that sentence.
#pragma once

#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "core/result.h"

namespace qm {

// Reverse-domain identifier; names the data folder and the desktop application.
inline constexpr std::string_view kApplicationId = "org.quillmere.Quillmere";
inline constexpr std::string_view kStartupFailure = "error while running Quillmere application";

// $XDG_DATA_HOME (when absolute), else ~/.local/share, joined with the application identifier.
[[nodiscard]] Result<std::filesystem::path> resolve_data_dir();

[[nodiscard]] Result<std::unique_ptr<AppState>> start_up(const std::filesystem::path& data_dir);

}  // namespace qm
