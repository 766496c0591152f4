// The accounts commands on a booted Debian 12 server with Debian's shadow tools: a user from
// creation to deletion — logging in over SSH with the password it was given, refused while
// locked — and a group, through the password-sudo user with its stored sudo password and as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted/screens/screen_fixture.h"

namespace qm {
namespace {

using test::kSudoPasswordUser;
using testing::HasSubstr;

// Sends the account commands to a live server and checks the outcome in a fresh get_accounts
// reply, by a real SSH login, or with getent and test run on the server itself. act issues one
// account_action, user_named looks a user up in a new snapshot, and logs_in tries a password. The
// steps of the first test build on one another: an expectation relies on the account state left by
// the step before it, so they cannot be reordered freely.
constexpr const char* kNewUser = "qm-created";

class BootedAccounts : public test::ScreenOnTestServer<test::TestServerProfile::Plain> {
 protected:
  // A missing value leaves the key out of the arguments instead of sending null; the groups call
  // that clears the memberships relies on this.
  Result<Json> act(const std::string& id, std::string_view action, std::string_view name,
                   std::optional<std::string> value = std::nullopt) {
    Json args{{"serverId", id}, {"action", action}, {"name", name}};
    if (value) args["value"] = *value;
    return call("account_action", args);
  }
  // Whether `user` can log in with `password` over SSH, as the app logs in.
  bool logs_in(const std::string& user, const std::string& password) {
    // The attempt gets a temporary profile of its own, so the answer does not lean on the profile
    // under test. Disconnecting and deleting run whether or not the login worked, and the result
    // is read from the saved reply afterwards.
    const std::string id = password_profile(user, password);
    const auto connected = call("connect_server", {{"serverId", id}});
    call("disconnect_server", {{"serverId", id}});
    call("delete_server", {{"serverId", id}});
    return connected.has_value();
  }
  // Returns null when the user is absent. A failed call is recorded as a test failure and replaced
  // by an empty object, so the search then finds nothing instead of reading a missing value.
  Json user_named(const std::string& id, std::string_view name) {
    const auto accounts = call("get_accounts", {{"serverId", id}});
    EXPECT_TRUE(accounts) << accounts.error();
    const Json snapshot = accounts.value_or(Json::object());
    for (const auto& user : snapshot.value("users", Json::array())) {
      if (user["name"] == name) return user;
    }
    return nullptr;
  }
};

TEST_F(BootedAccounts, AUserFromCreationToDeletionThroughStoredSudo) {
  const std::string id = sudo_password_profile();
  // The password holds a colon and a space, where user:password input or an unquoted shell word
  // could be split.
  const auto created = call("create_user", {{"serverId", id},
                                            {"input",
                                             {{"name", kNewUser},
                                              {"home", "/home/qm-created"},
                                              {"shell", "/bin/bash"},
                                              {"groups", {"users", "adm"}},
                                              {"password", "first: pass"}}}});
  ASSERT_TRUE(created) << created.error();
  // Fields 6 and 7 of a passwd entry are the home folder and the shell.
  EXPECT_EQ(server().run("getent passwd qm-created | cut -d: -f6,7"),
            "/home/qm-created:/bin/bash\n");
  EXPECT_EQ(server().run("test -d /home/qm-created && echo yes"), "yes\n");
  Json user = user_named(id, kNewUser);
  // The primary group comes first although the input did not name it, and the two requested groups
  // come back as adm, users rather than in the order given.
  EXPECT_EQ(user["groups"], (Json{"qm-created", "adm", "users"}));
  EXPECT_EQ(user["locked"], false);
  EXPECT_TRUE(logs_in(kNewUser, "first: pass"));

  ASSERT_TRUE(act(id, "lock", kNewUser));
  EXPECT_EQ(user_named(id, kNewUser)["locked"], true);
  // The password is the one that worked a moment ago, so the lock is what turns this login away.
  EXPECT_FALSE(logs_in(kNewUser, "first: pass"));
  ASSERT_TRUE(act(id, "unlock", kNewUser));
  EXPECT_EQ(user_named(id, kNewUser)["locked"], false);

  ASSERT_TRUE(act(id, "shell", kNewUser, "/bin/sh"));
  // The action replaces the supplementary groups instead of adding to them: adm and users
  // disappear, while the primary group stays.
  ASSERT_TRUE(act(id, "groups", kNewUser, "sudo"));
  user = user_named(id, kNewUser);
  EXPECT_EQ(user["shell"], "/bin/sh");
  EXPECT_EQ(user["groups"], (Json{"qm-created", "sudo"}));
  ASSERT_TRUE(act(id, "groups", kNewUser));  // no value: no supplementary group left
  EXPECT_EQ(user_named(id, kNewUser)["groups"], (Json{"qm-created"}));

  // The quote and the dollar sign would change or break the password if it reached a shell
  // unquoted.
  const auto reset =
      call("reset_user_password", {{"serverId", id}, {"name", kNewUser}, {"password", "new'pw$"}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(logs_in(kNewUser, "new'pw$"));

  // userdel refuses while the user's session manager lingers after the logins above.
  server().run(
      "loginctl terminate-user qm-created 2>/dev/null; "
      "for i in 1 2 3 4 5 6 7 8 9 10; do pgrep -u qm-created >/dev/null || break; "
      "sleep 0.5; done; true");
  const auto deleted = act(id, "delete-user", kNewUser);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(user_named(id, kNewUser).is_null());
  // Deleting the user takes the home folder along.
  EXPECT_EQ(server().run("test -e /home/qm-created && echo yes || echo no"), "no\n");
}

TEST_F(BootedAccounts, RootAndTheLoginUserAreProtected) {
  const std::string id = sudo_password_profile();
  for (const char* name : {"root", kSudoPasswordUser}) {
    // The second name is the login of this very profile, so both halves of the message are
    // covered; the whole error is compared, not a part of it.
    EXPECT_EQ(act(id, "lock", name),
              fail("Refusing to delete or lock root or the active SSH user"));
    EXPECT_EQ(act(id, "delete-user", name),
              fail("Refusing to delete or lock root or the active SSH user"));
  }
  EXPECT_TRUE(act(id, "unlock", kSudoPasswordUser));  // allowed, and harmless
  EXPECT_EQ(user_named(id, kSudoPasswordUser)["locked"], false);
}

TEST_F(BootedAccounts, GroupsAsRoot) {
  const std::string id = root_profile();
  ASSERT_TRUE(act(id, "create-group", "qm-team"));
  const auto accounts = call("get_accounts", {{"serverId", id}});
  ASSERT_TRUE(accounts) << accounts.error();
  bool listed = false;
  // The flag is carried over from group to group, so a later name that differs does not undo a
  // match.
  for (const auto& group : (*accounts)["groups"]) listed = listed || group["name"] == "qm-team";
  EXPECT_TRUE(listed);
  EXPECT_EQ((*accounts)["users"][0]["name"], "root");
  EXPECT_EQ((*accounts)["users"][0]["uid"], 0);

  // A repeated creation has to come back as an error and not pass quietly as already done.
  const auto duplicate = act(id, "create-group", "qm-team");
  ASSERT_FALSE(duplicate);
  EXPECT_THAT(duplicate.error(), HasSubstr("already exists"));
  ASSERT_TRUE(act(id, "delete-group", "qm-team"));
  // getent prints nothing and fails for an unknown group, which lets echo supply the word.
  EXPECT_EQ(server().run("getent group qm-team || echo gone"), "gone\n");
}

TEST_F(BootedAccounts, WithoutSudoTheListingStillWorksAndChangesAreRefused) {
  const std::string id = password_profile(test::kNoSudoUser, server().password(test::kNoSudoUser));
  const Json root = user_named(id, "root");
  EXPECT_EQ(root["locked"], false);  // no shadow access: nobody reads as locked
  // The request aims at root on purpose: it must stop at the missing sudo password before anything
  // changes.
  const auto reset =
      call("reset_user_password", {{"serverId", id}, {"name", "root"}, {"password", "x"}});
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(),
            "This action needs sudo. Add a sudo password to the server connection first.");
}

}  // namespace
}  // namespace qm
