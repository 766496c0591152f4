/*
 * Runs schema creation and migration against real SQLite files in a temporary directory. One test
 * starts from an older servers table and checks that its row survives the upgrade, another that
 * repeated starts change nothing, and the last that each step puts its own prefix on a failure.
 * start_up runs both steps by itself, while the tests call initialize_schema and migrate_schema
 * directly when they need the individual result.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include "app/startup.h"
#include "store/servers.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// The servers table as it was before bastion support.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE servers (
  id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, host TEXT NOT NULL,
  username TEXT NOT NULL, port INTEGER NOT NULL, auth_method TEXT NOT NULL,
  key_path TEXT, group_name TEXT, tags_json TEXT NOT NULL DEFAULT '[]',
  favorite INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  last_connected_at TEXT);
INSERT INTO servers VALUES ('old', 'legacy', 'h', 'u', 22, 'password', NULL, NULL, '[]', 0,
  '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', NULL);
)sql";

TEST(Schema, AnOldDatabaseGainsTheBastionColumnOnce) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  {
    // Builds the old file by hand. The block closes this connection before start_up opens the same
    // file.
    auto db = Database::open(data / "quillmere.sqlite3", std::chrono::milliseconds(100));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(kOldSchema));
  }
  {
    auto state = start_up(data);
    ASSERT_TRUE(state) << state.error();
    auto legacy = load_profile((*state)->db, "old");
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_EQ(legacy->name, "legacy");
    // The existing row gets no bastion from the migration.
    EXPECT_EQ(legacy->jump_host_id, std::nullopt);
  }
  // The second start finds the column and alters nothing.
  auto db = Database::open(data / "quillmere.sqlite3", std::chrono::milliseconds(100));
  ASSERT_TRUE(db);
  ASSERT_TRUE(initialize_schema(*db));
  // The result tells whether the column was added in this call, so false means that it was already
  // there.
  auto added = migrate_schema(*db);
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  auto count = db->prepare(
      "SELECT COUNT(*) FROM pragma_table_info('servers') "
      "WHERE name = 'jump_host_id'");
  // Checks the statement first, then that stepping it produced a row; only then may the count be
  // read.
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->integer(0), 1);
}

TEST(Schema, IsIdempotentAndWritesOneVersionRow) {
  test::TempDir dir;
  // Each started state is dropped at once, so the second pass opens a database that the first one
  // left behind.
  for (int start = 0; start < 2; ++start) ASSERT_TRUE(start_up(dir.path()));
  auto db = Database::open(dir.path() / "quillmere.sqlite3", std::chrono::milliseconds(100));
  auto rows = db->prepare("SELECT version FROM schema_version");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->integer(0), 1);
  // No second row: the second start did not add another version.
  EXPECT_FALSE(*rows->step());
}

TEST(Schema, FailuresNameTheStep) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "x.sqlite3", std::chrono::milliseconds(100));
  ASSERT_TRUE(db);
  // A view named servers cannot be altered.
  ASSERT_TRUE(db->exec("CREATE VIEW servers AS SELECT 1 AS id"));
  // The prefix tells which step failed, and the rest of the text is left open by the test.
  auto migrated = migrate_schema(*db);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().starts_with("Could not add bastion support to Quillmere database: "))
      << migrated.error();
  // Nor can rows be inserted into a view named schema_version.
  ASSERT_TRUE(
      db->exec("DROP VIEW servers; CREATE VIEW schema_version AS SELECT 1 AS version "
               "WHERE 0"));
  // The servers view is gone by now, so the remaining obstacle is the schema_version view.
  auto initialized = initialize_schema(*db);
  ASSERT_FALSE(initialized);
  EXPECT_TRUE(initialized.error().starts_with("Could not initialize Quillmere database: "))
      << initialized.error();
}

}  // namespace
}  // namespace qm
