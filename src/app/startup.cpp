/*
 * Works out the per-user data folder from the environment, then turns that path into a ready
 * AppState. Finding the path creates nothing on disk; start_up makes the folders first, since the
 * database file needs its parent, and sets up the schema before migrating it. The first failing
 * step ends the sequence, and folders already made stay.
 */
#include "app/startup.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/home.h"
#include "store/schema.h"
#include "vault/vault_file.h"

namespace qm {
namespace {

// mkdir -p with mode 0700 for every folder it creates: the data folder holds the database and
// the credential vault, which are nobody else's business.
Result<> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For /home/ann the walk yields /, /home and /home/ann; the root is skipped, as it cannot be
    // created.
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int error = errno;
    struct stat info {};
    // stat follows symbolic links, so a link to a folder passes; an existing folder keeps its
    // mode.
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return fail(std::strerror(error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> resolve_data_dir() {
  std::filesystem::path base;
  // An empty or relative value falls through to the home folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const auto home = home_directory();
    if (!home)
      return fail("Could not find the application data folder: the home folder is unknown");
    base = *home / ".local" / "share";
  }
  return base / kApplicationId;
}

Result<std::unique_ptr<AppState>> start_up(const std::filesystem::path& data_dir) {
  AppPaths paths{data_dir, data_dir / "quillmere.sqlite3", data_dir / "quillmere.credentials"};

  if (auto made = create_private_directories(paths.database.parent_path()); !made) {
    return fail(fmt::format("Could not create Quillmere data directory: {}", made.error()));
  }
  auto db = Database::open(paths.database, std::chrono::milliseconds(5000));
  if (!db) return fail(fmt::format("Could not open Quillmere database: {}", db.error()));
  TRY(initialize_schema(*db));
  TRY(migrate_schema(*db));
  if (auto made = create_private_directories(paths.vault.parent_path()); !made) {
    return fail(fmt::format("Could not create credential vault directory: {}", made.error()));
  }
  // Copies of older secrets that a crash left mid-write.
  remove_stale_temporaries(paths.vault);
  // Both moves come last, as the steps above still read them.
  return std::make_unique<AppState>(std::move(paths), std::move(*db));
}

}  // namespace qm
