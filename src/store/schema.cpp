/*
 * Creates the tables and adds the one column that an older servers table may lack.
 * initialize_schema has to run before migrate_schema, which alters servers and would fail without
 * it. A newly created table already has the column, so the migration then changes nothing and
 * returns false. Both can be run again on the same database.
 */
#include "store/schema.h"

#include <fmt/format.h>

namespace qm {
namespace {

constexpr std::string_view kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS servers (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  username TEXT NOT NULL,
  port INTEGER NOT NULL,
  auth_method TEXT NOT NULL,
  key_path TEXT,
  group_name TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  favorite INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_connected_at TEXT,
  jump_host_id TEXT REFERENCES servers(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS server_notes (
  server_id TEXT PRIMARY KEY NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  notes TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS saved_commands (
  id TEXT PRIMARY KEY NOT NULL,
  server_id TEXT REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  command TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tunnels (
  id TEXT PRIMARY KEY NOT NULL,
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  bind_host TEXT NOT NULL,
  bind_port INTEGER NOT NULL,
  target_host TEXT NOT NULL,
  target_port INTEGER NOT NULL
);
INSERT INTO schema_version(version)
SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version);
)sql";

}  // namespace

Result<> initialize_schema(Database& db) {
  if (auto done = db.exec(kSchema); !done) {
    return fail(fmt::format("Could not initialize Quillmere database: {}", done.error()));
  }
  return {};
}

Result<bool> migrate_schema(Database& db) {
  auto has_column = [&]() -> Result<bool> {
    auto stmt = TRY(db.prepare("PRAGMA table_info(servers)"));
    while (TRY(stmt.step())) {
      // table_info columns: cid, name, type, notnull, dflt_value, pk
      if (stmt.text(1) == "jump_host_id") return true;
    }
    return false;
  }();
  if (!has_column) {
    return fail(fmt::format("Could not inspect Quillmere database: {}", has_column.error()));
  }
  if (*has_column) return false;
  // With foreign keys on, SQLite accepts an added REFERENCES column only if its default is NULL.
  // Existing servers therefore start without a bastion.
  if (auto added = db.exec(
          "ALTER TABLE servers ADD COLUMN jump_host_id TEXT REFERENCES servers(id) ON DELETE SET "
          "NULL");
      !added) {
    return fail(
        fmt::format("Could not add bastion support to Quillmere database: {}", added.error()));
  }
  return true;
}

}  // namespace qm
