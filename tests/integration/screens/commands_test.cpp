// run_saved_command against the real OpenSSH server of the tests, through the command table.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/json.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/connections.h"
#include "support/no_events.h"
#include "support/root_draft.h"

namespace qm {
namespace {

class SavedCommandRuns : public ::testing::Test {
 protected:
  SavedCommandRuns() : state(start_up(data.path()).value()), dispatcher(runtime) {
    register_commands(dispatcher, *state, events);
    server_id = save_server(*state, test::root_key_draft("web", server)).value().server.id;
  }
  ~SavedCommandRuns() override { drop_all_connections(); }

  Reply run(const std::string& id, const std::string& command) {
    return dispatcher.call("run_saved_command",
                           Json{{"serverId", id}, {"command", command}}.dump());
  }

  test::SshServer& server = test::SshServer::shared();
  test::SshTestEnv env{server};
  test::TempDir data;
  std::unique_ptr<AppState> state;
  test::NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher;
  std::string server_id;
};

TEST_F(SavedCommandRuns, AnswersBothStreamsAndAnyExitStatus) {
  const auto reply = run(server_id, "  echo out; echo err >&2; exit 3  ");
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body, (Json{{"serverId", server_id},
                              {"serverName", "web"},
                              {"stdout", "out\n"},
                              {"stderr", "err\n"},
                              {"exitCode", 3},
                              {"error", nullptr}}));
  EXPECT_EQ(reply.body.dump().find("\"serverId\""), 1u);  // keys in the documented order
}

TEST_F(SavedCommandRuns, CutsEachStreamAtOneMebibyte) {
  // 1,048,575 ASCII bytes and a two-byte character across the limit: the cut keeps it whole
  // or drops it, never half of it.
  const auto reply = run(server_id,
                         "head -c 1048575 /dev/zero | tr '\\0' a; printf '\\303\\251tail'; "
                         "head -c 1048576 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  const std::string out = reply.body["stdout"];
  const std::string note = "\n\n[Output truncated at 1 MB by Quillmere]";
  EXPECT_EQ(out, std::string(1048575, 'a') + note);
  EXPECT_EQ(reply.body["stderr"], std::string(1048576, 'b'));  // exactly the limit stays as it is
}

TEST_F(SavedCommandRuns, RefusesBlankOrLongCommandsBeforeConnecting) {
  const std::string message = "Enter a command no larger than 20 KB";
  for (const std::string& command : {std::string(" \n\t"), std::string(20'001, 'x')}) {
    const auto reply = run("no such server", command);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.body["message"], message);
  }
  // 20,000 bytes as sent, white space included, are accepted.
  const auto reply = run(server_id, "true" + std::string(19'996, ' '));
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body["exitCode"], 0);
  EXPECT_EQ(run("no such server", "true").body["message"], "That server no longer exists");
}

}  // namespace
}  // namespace qm
