// The accounts screen: getent, lastlog and shadow output as captured from Debian
// (tests/fixtures/accounts/), the checks made before connecting, and the command lines with
// their fallbacks.
#include "screens/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The path starts at the source directory, so the working directory does not matter, and binary
// mode keeps the captured bytes unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/accounts/" + name,
                   std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A missing file reads as empty text, so an empty fixture fails as well. ADD_FAILURE does not
  // stop the test; the caller goes on with the empty text.
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}

// Shadow text is a parameter because a test also needs the case where none could be read.
AccountSnapshot snapshot(std::string_view shadow) {
  return read_accounts(fixture("getent-passwd.txt"), fixture("getent-group.txt"),
                       fixture("lastlog.txt"), shadow);
}

TEST(AccountParsers, UsersWithGroupsLastLoginsAndLocks) {
  const auto accounts = snapshot(fixture("getent-shadow.txt"));
  // Fatal on purpose: the indexes below would be out of range in a shorter list.
  ASSERT_EQ(accounts.users.size(), 6u);  // bad ids and short lines are skipped
  const LinuxUser& root = accounts.users[0];
  EXPECT_EQ(root.name, "root");
  EXPECT_THAT(root.groups, ElementsAre("root"));
  EXPECT_EQ(root.last_login, std::nullopt);  // "Never logged in"
  EXPECT_TRUE(root.locked);                  // "*"

  const LinuxUser& ops = accounts.users[4];
  // Comparing the whole record covers every field at once. The primary group comes first, followed
  // by the memberships in the order of the group file.
  EXPECT_EQ(ops, (LinuxUser{"ops",
                            1000,
                            1000,
                            "/home/ops",
                            "/bin/bash",
                            {"ops", "sudo", "docker"},  // primary once, though also a member
                            "pts/2    10.231.1.9                                Tue Dec 15 "
                            "14:00:01 +0000 2026",  // the later line wins
                            false}));
  const LinuxUser& deploy = accounts.users[5];
  EXPECT_THAT(deploy.groups, ElementsAre("users", "sudo", "docker"));
  EXPECT_TRUE(deploy.locked);  // "!"
  // The host part contains blanks of its own, so the text after the name is kept with its spacing
  // instead of being split into columns.
  EXPECT_EQ(deploy.last_login,
            "pts/1    hosts lab  co                       Mon Dec 14 09:12:44 +0000 2026");
}

TEST(AccountParsers, GroupsDropEmptyMembersAndBadIds) {
  const auto groups = parse_groups(fixture("getent-group.txt"));
  ASSERT_EQ(groups.size(), 7u);
  // A group with no members must give an empty list, not a list with one empty name.
  EXPECT_THAT(groups[0].members, IsEmpty());
  EXPECT_EQ(groups[6], (LinuxGroup{"docker", 998, {"ops", "deploy"}}));
}

TEST(AccountParsers, LinesWithoutANameAreLeftOut) {
  // Found by fuzzing: a line that began with its separator gave an account with no name.
  const auto users = parse_passwd(":x:0:0::/:/bin/sh\nops:x:1000:1000::/home/ops:/bin/sh\n");
  // The nameless line is dropped alone; the valid line after it is still read.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "ops");
  const auto groups = parse_groups(":x:5:ops\nops:x:1000:\n");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "ops");
}

TEST(AccountParsers, WithoutShadowDataNobodyIsLocked) {
  // A false locked flag therefore also covers accounts whose state is unknown, not just those
  // known to be open.
  for (const auto& user : snapshot("").users) EXPECT_FALSE(user.locked) << user.name;
}

TEST(AccountChecks, NamesPasswordsAndActionsBeforeConnecting) {
  for (std::string_view good : {"ops", "a_b.c", "x+y", "web-1", "A9"}) {
    EXPECT_TRUE(is_account_name(good)) << good;
  }
  // A leading hyphen is refused because a command would read it as an option, and quoting does not
  // prevent that. The last name is refused for its non-ASCII letter.
  for (std::string_view bad : {"", "two words", "a;b", "$(id)", "-rf", "--help", "a/b", "é"}) {
    EXPECT_FALSE(is_account_name(bad)) << bad;
  }
  // No error means the action is accepted. For a shell, a blank value counts as missing. Groups
  // are split at commas and trimmed, so "sudo, docker" passes, while "sudo;reboot" is checked as
  // one name and fails.
  const struct {
    std::string action;
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> error;
  } cases[] = {
      {"lock", "ops", std::nullopt, std::nullopt},
      {"lock", "o ps", std::nullopt, "Invalid username"},
      {"delete-group", "$(reboot)", std::nullopt, "Invalid group"},
      {"create-group", "-x", std::nullopt, "Invalid group"},
      {"shell", "ops", std::nullopt, "Enter a shell"},
      {"shell", "ops", "  ", "Enter a shell"},
      {"groups", "ops", "sudo, docker", std::nullopt},
      {"groups", "ops", "sudo;reboot", "Invalid group"},
      {"rename", "ops", std::nullopt, "Unsupported account action"},
  };
  for (const auto& c : cases) {
    const auto change = check_account_action(c.action, c.name, c.value);
    // Turns the result into an optional error, so accepted and refused cases share one comparison.
    EXPECT_EQ(change ? std::nullopt : std::optional(change.error()), c.error) << c.action;
  }
  // A line break is refused with the same sentence as an empty password, whereas a colon is
  // allowed.
  EXPECT_EQ(check_password_reset("ops", SecretText("a\nb")), fail("Enter a password"));
  EXPECT_EQ(check_password_reset("ops", SecretText("")), fail("Enter a password"));
  EXPECT_EQ(check_password_reset("ops", SecretText("with:colon")), Result<>());
  EXPECT_EQ(check_password_reset("o;ps", SecretText("x")), fail("Invalid username"));

  // One bad group refuses the whole request, although "sudo" beside it is fine. The steps below
  // mend one fault at a time in the same input, so that the next check is reached.
  UserCreateInput input{"new", {}, {}, {"sudo", "bad group"}, {}};
  EXPECT_EQ(check_user_create(input), fail("Invalid group"));
  input.groups = {"sudo"};
  input.password = SecretText("line\r\nbreak");
  EXPECT_EQ(check_user_create(input), fail("Enter a password"));
  input.password = SecretText("");  // empty: no password is set
  EXPECT_EQ(check_user_create(input), Result<>());
}

TEST(AccountLines, EveryValueQuotedAndEveryFallbackInPlace) {
  // The apostrophe in the home path has to leave the quotes: '\'' closes them, adds an escaped
  // quote and opens them again. The shell's leading blank is kept inside its quotes, not trimmed.
  const std::string line =
      create_user_line({"dev", "/srv/it's", " /bin/bash", {"docker", "wheel"}, {}});
  EXPECT_THAT(line, HasSubstr("then useradd -m -d '/srv/it'\\''s' -s ' /bin/bash' "
                              "-G 'docker,wheel' 'dev'; elif [ -e /etc/alpine-release ]"));
  // The Alpine branch adds the groups one command at a time, where useradd takes them as one list.
  // The && chain stops at the first command that fails.
  EXPECT_THAT(line, HasSubstr("then adduser -D -h '/srv/it'\\''s' -s ' /bin/bash' 'dev' && "
                              "addgroup 'dev' 'docker' && addgroup 'dev' 'wheel'; else echo"));
  // A home of blanks only counts as not given, so the option is left out entirely.
  EXPECT_EQ(create_user_line({"dev", " ", {}, {}, {}}).find(" -d "), std::string::npos);

  const auto lock = check_account_action("lock", "ops", std::nullopt);
  ASSERT_TRUE(lock);
  // Locking can shut someone out, so it carries this flag; unlocking, checked below, does not.
  EXPECT_TRUE(lock->protects_login);
  // The full text fixes the order of the fallbacks: usermod first, then passwd, and otherwise a
  // message on standard error with a failing exit status.
  EXPECT_EQ(lock->command_line,
            "if command -v usermod >/dev/null 2>&1; then usermod -L 'ops'; elif command -v passwd "
            ">/dev/null 2>&1; then passwd -l 'ops'; else echo 'Account locking requires usermod "
            "or passwd' >&2; exit 69; fi");
  EXPECT_FALSE(check_account_action("unlock", "ops", std::nullopt)->protects_login);
  // With groups, a missing value is valid, unlike with shell: usermod -G replaces the list of
  // supplementary groups, so an empty one removes the user from all of them.
  EXPECT_THAT(check_account_action("groups", "ops", std::nullopt)->command_line,
              HasSubstr("usermod -G '' 'ops'"));
  // Outer blanks and the empty entry between the two commas are dropped before the names are
  // joined again.
  EXPECT_THAT(check_account_action("groups", "ops", " sudo,,docker ")->command_line,
              HasSubstr("usermod -G 'sudo,docker' 'ops'"));
  EXPECT_THAT(check_account_action("create-group", "team", std::nullopt)->command_line,
              HasSubstr("elif [ -e /etc/alpine-release ] && command -v addgroup >/dev/null 2>&1; "
                        "then addgroup -S 'team'"));
}

}  // namespace
}  // namespace qm
