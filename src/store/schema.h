// The database schema, run at every start, and the one column migration.
#pragma once

#include "core/result.h"
#include "store/sqlite.h"

namespace qm {

// Creates missing tables; fails with "Could not initialize Quillmere database: {}".
[[nodiscard]] Result<> initialize_schema(Database& db);

// Adds `servers.jump_host_id` to databases made before bastion support, once.
// Returns whether the column was added.
[[nodiscard]] Result<bool> migrate_schema(Database& db);

}  // namespace qm
