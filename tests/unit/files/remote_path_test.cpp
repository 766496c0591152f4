// The pure rules of the file commands: path arguments, the reversible form of names that are not
// UTF-8, permission texts and the checks of remote_file_action.
#include "files/remote_path.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "files/file_actions.h"
#include "files/remote_files.h"
#include "files/transfers.h"
#include "support/scoped_env.h"

namespace qm {
namespace {

TEST(RemotePath, RawBytesSurviveTheTripThroughText) {
  const std::string cases[] = {
      "/srv/plain name",
      "/srv/bad\xff\xfename",                   // invalid bytes
      "/srv/cut\xe2\x82",                       // a sequence cut short
      "/srv/pua\xee\xbe\x80-and-\xee\xbf\xbf",  // real characters of the escape range
      "/srv/caf\xc3\xa9 \xf0\x9f\x90\x8d",      // valid UTF-8 passes as it is
  };
  // The fourth case holds U+EF80 and U+EFFF, which are valid UTF-8 already. They must come back as
  // themselves and not be taken for escaped raw bytes.
  for (const auto& bytes : cases) {
    const std::string text = escape_remote_bytes(bytes);
    EXPECT_TRUE(is_valid_utf8(text)) << bytes;
    EXPECT_EQ(unescape_remote_bytes(text), bytes);
    // The argument form trims the blanks around the text before decoding it; blanks inside a name
    // survive, as in "plain name".
    EXPECT_EQ(remote_path_argument("  " + text + "\n"), bytes);
  }
  EXPECT_EQ(escape_remote_bytes("/srv/caf\xc3\xa9"), "/srv/caf\xc3\xa9");
  // A blank argument means the current directory.
  EXPECT_EQ(remote_path_argument("   "), ".");
}

TEST(RemotePath, NamesParentsAndJoins) {
  // A base that already ends in a slash gets no second one.
  EXPECT_EQ(join_remote("/", "etc"), "/etc");
  EXPECT_EQ(join_remote(".", "a"), "./a");
  EXPECT_EQ(join_remote("/srv/", "a"), "/srv/a");
  EXPECT_EQ(remote_file_name("/etc/app.conf"), "app.conf");
  // These end in nothing that names a file, so the result is empty, not the last component.
  for (const char* nameless : {"/", ".", "..", "a/..", "a/"}) {
    EXPECT_EQ(remote_file_name(nameless), "") << nameless;
  }
  // The root slash is kept as the parent of "/a", while a bare relative name has no parent. That
  // is why renaming "a" to "b" gives "b" and not "/b".
  EXPECT_EQ(remote_parent("/a"), "/");
  EXPECT_EQ(remote_parent("/srv/a"), "/srv");
  EXPECT_EQ(remote_parent("a"), "");
  EXPECT_EQ(rename_destination("/srv/app/a.txt", "b.txt"), "/srv/app/b.txt");
  // A new name that is an absolute path replaces the whole path instead of being joined to the old
  // parent.
  EXPECT_EQ(rename_destination("/srv/app/a.txt", "/tmp/b.txt"), "/tmp/b.txt");
  EXPECT_EQ(rename_destination("/a", "b"), "/b");
  EXPECT_EQ(rename_destination("a", "b"), "b");
}

TEST(RemotePath, PermissionTextsLeaveOutTheSpecialBits) {
  // The leading 0100000 is the regular-file type and 04000 is setuid. Only the low nine bits are
  // shown, so setuid leaves a plain x where ls would print s.
  EXPECT_EQ(permission_text(0100755), "rwxr-xr-x");
  EXPECT_EQ(permission_text(0104755), "rwxr-xr-x");
  EXPECT_EQ(permission_text(0640), "rw-r-----");
}

TEST(FileActionChecks, RefuseBadInputWithItsSentence) {
  // An empty optional means the argument was not given, which has its own sentence for each
  // action. "1000" and "1:2:3" also differ: the first lacks the colon, the second has only digits
  // and colons but one part too many.
  const struct {
    const char* action;
    std::optional<std::string> target, mode;
    const char* error;
  } cases[] = {
      {"MKDIR", {}, {}, "Unsupported file action"},
      {"rename", {}, {}, "Choose a new name"},
      {"chmod", {}, {}, "Enter a permission mode such as 644"},
      {"chmod", {}, "0", "Permission mode must be octal, such as 644 or 755"},
      {"chmod", {}, "8", "Permission mode must be octal, such as 644 or 755"},
      {"chmod", {}, "77777777777777", "Permission mode must be octal, such as 644 or 755"},
      {"chown", {}, {}, "Enter an owner as uid:gid"},
      {"chown", "1000", {}, "Owner must use numeric uid:gid values"},
      {"chown", "root:root", {}, "Owner must use numeric uid:gid values"},
      {"chown", "1:2;id", {}, "Owner must use numeric uid:gid values"},
      {"chown", "1:2:3", {}, "Owner must use uid:gid"},
  };
  for (const auto& c : cases) {
    auto checked = check_file_action(c.action, "/srv/a", c.target, c.mode);
    ASSERT_FALSE(checked) << c.action;
    EXPECT_EQ(checked.error(), c.error) << c.action;
  }
  auto mode = check_file_action("chmod", " /srv/a ", std::nullopt, " 0755 ");
  ASSERT_TRUE(mode) << mode.error();
  // The mode is read as octal, so " 0755 " becomes 0755, which is 493 in decimal; path and mode
  // are both trimmed.
  EXPECT_EQ(mode->mode, 0755u);
  EXPECT_EQ(mode->path, "/srv/a");
  // The group after the colon may be left empty.
  EXPECT_TRUE(check_file_action("chown", "/srv/a", "1000:", std::nullopt));
}

TEST(TransferPaths, LocalPathsExpandTheHomeFolder) {
  // Fixes HOME so that the expected paths do not depend on who runs the test.
  test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(expand_local_path(" ~ "), "/home/someone");
  EXPECT_EQ(expand_local_path("~/Downloads/a"), "/home/someone/Downloads/a");
  // Only a bare ~ or a leading ~/ is expanded; another user's home stays as typed.
  EXPECT_EQ(expand_local_path("~other/a"), "~other/a");
}

}  // namespace
}  // namespace qm
