// A ServerCall's runners on a cached connection: the frame hands them the profile's own secrets.
#include "ssh/server_call.h"

#include <gtest/gtest.h>

#include "app/server_commands.h"
#include "app/startup.h"
#include "integration/ssh/ssh_test_env.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::kSudoPasswordUser;
using test::kUserPassword;

class ServerCallTest : public ::testing::Test {
 protected:
  ServerCallTest() : state(start_up(data.path()).value()) {}
  // The body runs before any member is destroyed, so the cached connections are dropped while the
  // server environment, data directory and state still exist.
  ~ServerCallTest() override { drop_all_connections(); }

  test::SshTestEnv env;
  // Has to be declared before state, whose initializer starts the application from this directory.
  test::TempDir data;
  std::unique_ptr<AppState> state;
};

TEST_F(ServerCallTest, TheRootRunnersUseTheStoredSudoPasswordOfTheCallsProfile) {
  ASSERT_TRUE(unlock_credentials(state->vault, "master password"));
  ServerDraft draft;
  draft.name = "sudo with a password";
  draft.host = test::SshServer::shared().host();
  draft.port = test::SshServer::shared().port();
  draft.username = kSudoPasswordUser;
  draft.secrets.password = kUserPassword;
  draft.secrets.sudo_password = kUserPassword;
  const auto id = save_server(*state, draft).value().server.id;

  // TRY returns a failed call's error from the lambda, which then shows up in ran below; a failed
  // EXPECT lets the remaining runners go on.
  auto ran = use_connection(*state, id, std::nullopt, [&](ServerCall& call) -> Result<> {
    EXPECT_EQ(call.profile().id, id);
    EXPECT_EQ(TRY(call.sudo_password()), std::optional<std::string>(kUserPassword));
    EXPECT_EQ(TRY(call.privileged("id -u")).stdout_text, "0\n");
    EXPECT_EQ(TRY(call.privileged_input("cat; id -u", "in\n")).stdout_text, "in\n0\n");
    EXPECT_EQ(TRY(call.escalating_script("cat /etc/shadow >/dev/null && id -u", {}, 100)), "0\n");
    // Unlike the three runners above, this one stays the login user, so id -un prints that name
    // and not root.
    EXPECT_EQ(TRY(call.run_checked("id -un")).stdout_text, std::string(kSudoPasswordUser) + "\n");
    // The plain runner cuts at exactly the cap, 4 of 10 bytes, without the extra byte that
    // run_privileged keeps.
    const auto capped = TRY(call.exec("printf 0123456789", {.output_cap = 4}));
    EXPECT_EQ(capped.stdout_text, "0123");
    return {};
  });
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace qm
