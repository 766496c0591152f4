// The application state every command shares, made once by the start-up hook.
//
// Each member is its own locked table; a command takes one lock at a time and holds it for one
// short step. The database lock and the vault lock are never held together.
#pragma once

#include <filesystem>

#include "store/servers.h"
#include "vault/vault_state.h"

namespace qm {

inline constexpr std::string_view kDatabaseLockPoisoned = "Quillmere database lock was poisoned";

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path database;  // "quillmere.sqlite3"
  std::filesystem::path vault;     // "quillmere.credentials"
};

struct AppState {
  AppState(AppPaths paths_, Database database)
      : paths(std::move(paths_)),
        db(std::string(kDatabaseLockPoisoned), std::move(database)),
        vault(std::string(kVaultLockPoisoned), paths.vault) {}

  AppPaths paths;
  DatabaseHandle db;
  VaultHandle vault;  // starts locked
};

}  // namespace qm
