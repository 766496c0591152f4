/*
 * Checks the first steps of the program against a real file system: which folder resolve_data_dir
 * picks from the environment, and what start_up creates, deletes or reports there. The in-process
 * tests call these functions directly and read the results with stat and std::filesystem. When
 * QM_BINARY is defined, one more test runs the built program through a shell, so that the same
 * folder error is also seen as process output. Files and folders are made under a TempDir, and
 * environment changes are scoped to a ScopedEnv.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::ScopedEnv;

TEST(DataDir, FollowsXdgDataHomeThenHome) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg-data");
    EXPECT_EQ(resolve_data_dir().value(), "/tmp/xdg-data/org.quillmere.Quillmere");
  }
  ScopedEnv home("HOME", "/home/someone");
  // An empty or relative XDG_DATA_HOME must give the same HOME-based path as a null one, so a
  // relative value does not tie the data folder to the working directory.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(resolve_data_dir().value(), "/home/someone/.local/share/org.quillmere.Quillmere");
  }
}

TEST(StartUp, CreatesAPrivateDataFolderAndTheDatabase) {
  test::TempDir dir;
  const auto data = dir.path() / "share" / "org.quillmere.Quillmere";
  auto state = start_up(data);
  ASSERT_TRUE(state) << state.error();
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: owner
  // only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(data / "quillmere.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(data / "quillmere.credentials"));  // made on first use
  EXPECT_EQ((*state)->paths.vault, data / "quillmere.credentials");
}

// A crash in the middle of a vault write leaves an older copy of the secrets beside the vault.
TEST(StartUp, RemovesTheVaultCopiesThatACrashLeftBehind) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  const std::string stale = ".quillmere.credentials.0b7f5bd6-3c4e-4e8a-9f1d-2a6c8e4b7d10.tmp";
  // Shares its prefix and suffix with the stale name and differs in the middle, "backup" in place
  // of a UUID, so a clean-up that matched both ends alone would delete it.
  const std::string unrelated = ".quillmere.credentials.backup.tmp";
  std::ofstream(data / stale) << "an older vault";
  std::ofstream(data / unrelated) << "not ours";
  ASSERT_TRUE(start_up(data));
  EXPECT_FALSE(std::filesystem::exists(data / stale));
  EXPECT_TRUE(std::filesystem::exists(data / unrelated));
}

TEST(StartUp, ReportsEachFailingStep) {
  test::TempDir dir;
  const auto file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  // The parent is a regular file, so creating a folder below it fails with "Not a directory".
  auto blocked = start_up(file / "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Could not create Quillmere data directory: Not a directory");

  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "quillmere.sqlite3");  // a folder where the file goes
  auto unopenable = start_up(data);
  ASSERT_FALSE(unopenable);
  EXPECT_TRUE(unopenable.error().starts_with("Could not open Quillmere database: "))
      << unopenable.error();
}

#ifdef QM_BINARY
// Runs the real executable and returns its exit status and standard error.
std::pair<int, std::string> run_binary(const std::string& environment) {
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is discarded. Swapped, both would go to /dev/null and output would be empty.
  const std::string command = environment + " " QM_BINARY " --serve 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = ::pclose(pipe);
  // A process that did not exit normally, for instance one ended by a signal, gives -1, which no
  // exit status can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(StartUp, TheProcessEndsWithBothTextsWhenTheDataFolderCannotBeMade) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto [code, output] = run_binary("XDG_DATA_HOME=" + (dir.path() / "file").string());
  EXPECT_NE(code, 0);
  EXPECT_EQ(output,
            "error while running Quillmere application: Could not create Quillmere data "
            "directory: Not a directory\n");
}
#endif

}  // namespace
}  // namespace qm
