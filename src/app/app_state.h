// The application state every command shares, made once by the start-up hook: the data on this
// computer (store/local_data.h) and where it lives. The tables of live sessions join it here.
#pragma once

#include <filesystem>

#include "live/log_streams.h"
#include "live/terminals.h"
#include "store/local_data.h"

namespace qm {

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path database;  // "quillmere.sqlite3"
  std::filesystem::path vault;     // "quillmere.credentials"
};

struct AppState : LocalData {
  AppState(AppPaths paths_, Database database)
      : LocalData(std::move(database), paths_.vault), paths(std::move(paths_)) {}

  AppPaths paths;
  // The live log stream table and the terminal session table; their sessions end before the
  // rest of the state goes.
  LogStreams log_streams;
  Terminals terminals;
};

}  // namespace qm
