// The security script's output read the way get_security_snapshot reads it, and the quick
// actions' table. The script itself also runs here, in this machine's sh, with stand-ins for the
// package tools that replay `apt list --upgradable` as captured on Debian and Ubuntu servers
// (tests/fixtures/security/).
#include "screens/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "support/temp_dir.h"
#include "unit/screens/screen_fixtures.h"

namespace qm {
namespace {

// The first line is split at tabs: "5" becomes updates, "2" security updates, "1" the reboot flag,
// then kernel, date, container update flag and package manager flag. The second line is the
// container version. Comparing the dumped text also fixes the order of the JSON members.
TEST(SecuritySnapshot, ReadsTheSevenFieldsAndTheRuntimeLine) {
  const auto snapshot = read_security_snapshot(
      "5\t2\t1\t6.1.0-18-amd64\t2024-03-01 06:25:01.123456789 +0000\t0\t1\n"
      "Docker version 24.0.7, build afdd53b\n");
  EXPECT_EQ(to_json(snapshot).dump(),
            R"({"updates":5,"securityUpdates":2,"rebootRequired":true,)"
            R"("lastPackageUpdate":"2024-03-01 06:25:01.123456789 +0000",)"
            R"("kernelVersion":"6.1.0-18-amd64","containerVersion":"Docker version 24.0.7, build )"
            R"(afdd53b","containerUpdateAvailable":false,"packageUpdatesAvailable":true})");
}

TEST(SecuritySnapshot, MissingOrOddFieldsFallBackOneByOne) {
  const SecuritySnapshot defaults;
  // No output at all must equal a default-constructed snapshot, so a script that printed nothing
  // still gives a usable value.
  EXPECT_EQ(read_security_snapshot(""), defaults);

  // Three fields only: both counts and the reboot flag are read, and everything after them falls
  // back, the kernel to "unknown", the date to nullopt and both late flags to false.
  const auto short_line = read_security_snapshot("3\t1\t0\n");
  EXPECT_EQ(short_line.updates, 3u);
  EXPECT_EQ(short_line.kernel_version, "unknown");
  EXPECT_EQ(short_line.last_package_update, std::nullopt);
  EXPECT_FALSE(short_line.container_update_available);
  EXPECT_FALSE(short_line.package_updates_available);

  // One bad field must not spoil the ones after it. "many" and "-1" are no unsigned numbers and
  // give 0, "yes" is not "1", and the blank date and runtime line give nullopt, yet the "1" in
  // sixth place is still read as true.
  const auto odd = read_security_snapshot("many\t-1\tyes\t6.1\t   \t1\t0\n   \n");
  EXPECT_EQ(odd.updates, 0u);
  EXPECT_EQ(odd.security_updates, 0u);
  EXPECT_FALSE(odd.reboot_required);
  EXPECT_EQ(odd.last_package_update, std::nullopt);
  EXPECT_EQ(odd.container_version, std::nullopt);
  EXPECT_TRUE(odd.container_update_available);
  EXPECT_FALSE(odd.package_updates_available);  // no package manager: the counts mean nothing
}

TEST(SecuritySnapshot, ACapturedDebianServer) {
  const auto snapshot =
      read_security_snapshot(test::screen_fixture("security", "debian12-nspawn.txt"));
  EXPECT_EQ(snapshot.updates, 1u);
  EXPECT_TRUE(snapshot.reboot_required);
  EXPECT_EQ(snapshot.last_package_update, "2026-12-15 10:55:07.642738661 +0000");
  EXPECT_EQ(snapshot.container_version, std::nullopt);
}

// Runs security.sh in this machine's sh with `apt` replaying a captured listing and `docker`,
// `uname` and `apt-get` standing in; the other package managers are not on PATH.
SecuritySnapshot run_script_with_apt_listing(const std::string& listing_fixture) {
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  // Each tool is a small sh script that ignores its arguments. It needs the execute bit, because
  // the shell's PATH search looks for executable files.
  const auto write_tool = [&](const std::string& name, const std::string& body) {
    const auto path = bin / name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // script can be run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  };
  std::ofstream(dir.path() / "listing") << test::screen_fixture("security", listing_fixture);
  write_tool("apt", "cat '" + (dir.path() / "listing").string() + "'");
  write_tool("apt-get", "exit 0");
  write_tool("uname", "echo 6.1.0-18-amd64");
  write_tool("docker", "echo 'Docker version 24.0.7, build afdd53b'");
  // security.sh is embedded as it stands.
  const std::string command =
      "PATH='" + bin.string() + ":/usr/bin:/bin' sh '" QM_SOURCE_DIR "/src/screens/security.sh'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // The buffer has no terminating NUL, so exactly the bytes read are appended; fread returning 0
    // ends the loop.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    // pclose waits for the shell and returns its wait status, so 0 means that the script itself
    // ended with success, not merely that it printed something.
    EXPECT_EQ(::pclose(pipe), 0);
  }
  return read_security_snapshot(output);
}

TEST(SecurityScript, CountsUpdatesAndSecurityUpdatesOfCapturedListings) {
  struct Case {
    const char* fixture;
    std::uint64_t updates;
    std::uint64_t security;
    bool container_update;
  };
  for (const auto& c : {Case{"apt-list-upgradable-debian12.txt", 4, 2, true},
                        Case{"apt-list-upgradable-ubuntu2204.txt", 3, 2, false},
                        Case{"apt-list-upgradable-none.txt", 0, 0, false}}) {
    const auto snapshot = run_script_with_apt_listing(c.fixture);
    EXPECT_EQ(snapshot.updates, c.updates) << c.fixture;
    EXPECT_EQ(snapshot.security_updates, c.security) << c.fixture;
    EXPECT_EQ(snapshot.container_update_available, c.container_update) << c.fixture;
    // Also true for the listing without updates: this flag tells "nothing to update" from "no
    // package manager".
    EXPECT_TRUE(snapshot.package_updates_available) << c.fixture;
    EXPECT_EQ(snapshot.kernel_version, "6.1.0-18-amd64");
    EXPECT_EQ(snapshot.container_version, "Docker version 24.0.7, build afdd53b");
  }
}

TEST(QuickActions, EachNameHasItsLineAndAnythingElseIsRefused) {
  for (const char* name : {"reboot", "shutdown", "clear-cache", "restart-ssh", "restart-docker",
                           "update-index", "install-tools"}) {
    EXPECT_TRUE(check_quick_action(name).has_value()) << name;
  }
  EXPECT_TRUE(check_quick_action("reboot")->starts_with("if command -v shutdown"));
  EXPECT_NE(check_quick_action("reboot")->find("shutdown -r +1 'Scheduled by Quillmere'"),
            std::string::npos);
  // Names match exactly: a capital, a trailing space or an underscore in place of the hyphen is
  // enough for refusal.
  for (const char* name : {"Reboot", "reboot ", "", "rm -rf /", "update_index"}) {
    EXPECT_EQ(check_quick_action(name), fail("Unsupported server action")) << name;
  }
}

}  // namespace
}  // namespace qm
