// The privileged runners on a booted Debian 12 server, whose sudo is Debian's own: the
// password-sudo user with its stored password, a wrong or missing one, and a user without sudo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ssh/exec.h"
#include "ssh/privileged.h"
#include "support/test_server.h"

namespace qm {
namespace {

using test::kNoSudoUser;
using test::kSudoPasswordUser;
using test::LoginBy;
using testing::HasSubstr;

// Runs commands as root through sudo and checks both what comes back and whether anything was
// executed. Each test opens a session for one user and hands the runners a lookup that supplies
// the sudo password. The commands touch a marker file, which is removed before each test, so its
// presence afterwards shows that a command of that test ran.
constexpr const char* kProfileId = "booted-profile";

// Answers with the same password whatever profile id is asked for. An empty optional is a
// successful answer meaning that none is stored, not a failed lookup.
SudoPasswordLookup stored(std::optional<std::string> password) {
  return [password](const std::string&) -> Result<std::optional<std::string>> { return password; };
}

class BootedPrivilege : public test::OnTestServer<test::TestServerProfile::Plain> {
 protected:
  void SetUp() override {
    OnTestServer::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it is checked here
    // before the server is used.
    if (!HasFatalFailure()) server().run("rm -f /tmp/privileged-marker");
  }
  bool marker_written() {
    return server().run("test -e /tmp/privileged-marker && echo yes || echo no") == "yes\n";
  }
};

TEST_F(BootedPrivilege, TheStoredSudoPasswordMakesRoot) {
  auto session = login(kSudoPasswordUser, LoginBy::Password);
  const auto password = stored(server().password(kSudoPasswordUser));

  const auto command = run_privileged(session, nullptr, kProfileId, password,
                                      R"(echo "$SUDO_USER"; id -u; touch /tmp/privileged-marker)");
  ASSERT_TRUE(command) << command.error();
  // SUDO_USER names the login user and the uid is 0, so the command became root by way of sudo.
  EXPECT_EQ(command->stdout_text, std::string(kSudoPasswordUser) + "\n0\n");
  EXPECT_EQ(command->stderr_text, "");  // the server resolves its own name: no sudo warning
  EXPECT_TRUE(marker_written());

  const auto with_input =
      run_privileged_input(session, nullptr, kProfileId, password, "cat; id -u", "line\n");
  ASSERT_TRUE(with_input) << with_input.error();
  // cat returns exactly the given line: the sudo password must not end up in the command's input.
  EXPECT_EQ(with_input->stdout_text, "line\n0\n");

  // An ordinary user cannot read /etc/shadow, so the script has to escalate. Its first five bytes
  // are "root:", echo ends the line, and id adds 0.
  const auto script = run_script_escalating(session, nullptr, kProfileId, password,
                                            "head -c 5 /etc/shadow && echo && id -u", {}, 1000);
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(*script, "root:\n0\n");
}

TEST_F(BootedPrivilege, AWrongOrMissingPasswordRunsNothing) {
  auto session = login(kSudoPasswordUser, LoginBy::Key);
  const std::string touch = "touch /tmp/privileged-marker";
  EXPECT_EQ(run_privileged(session, nullptr, kProfileId, stored("wrong password"), touch).error(),
            kSudoPasswordRejected);
  EXPECT_EQ(run_privileged_input(session, nullptr, kProfileId, stored("wrong password"),
                                 touch + "; cat", "x")
                .error(),
            kSudoPasswordRejected);
  EXPECT_EQ(run_privileged(session, nullptr, kProfileId, stored(std::nullopt), touch).error(),
            kSudoPasswordMissing);
  // One check at the end covers the three refused attempts above.
  EXPECT_FALSE(marker_written());
}

TEST_F(BootedPrivilege, AUserWithoutSudoIsToldSoAndRunsNothing) {
  auto session = login(kNoSudoUser, LoginBy::Password);
  // The password is the user's real one, so the refusal concerns missing sudo rights and not a
  // wrong password.
  const auto command =
      run_privileged(session, nullptr, kProfileId, stored(server().password(kNoSudoUser)),
                     "touch /tmp/privileged-marker");
  ASSERT_FALSE(command);
  EXPECT_THAT(command.error(), HasSubstr("not in the sudoers file"));
  EXPECT_FALSE(marker_written());
}

}  // namespace
}  // namespace qm
