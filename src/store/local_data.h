// What Quillmere keeps on this computer: the database and the credential vault, each behind its
// own lock. The application state (app/app_state.h) is this plus the tables of live sessions;
// the layers below the application take only this part:
//
//   auto profile = TRY(load_profile(data.db, server_id));
//   auto secret = TRY(lookup_credential(data.vault, server_id, SecretKind::SudoPassword));
//
// A command takes one lock at a time and holds it for one short step; the database lock and
// the vault lock are never held together.
#pragma once

#include <filesystem>
#include <string_view>

#include "store/servers.h"
#include "store/sqlite.h"
#include "vault/vault_state.h"

namespace qm {

inline constexpr std::string_view kDatabaseLockPoisoned = "Quillmere database lock was poisoned";

struct LocalData {
  LocalData(Database database, const std::filesystem::path& vault_path)
      : db(std::string(kDatabaseLockPoisoned), std::move(database)),
        vault(std::string(kVaultLockPoisoned), vault_path) {}

  DatabaseHandle db;
  VaultHandle vault;  // starts locked
};

}  // namespace qm
