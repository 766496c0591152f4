// The real command table over a real data folder, called the way the front ends call it.
#include "app/command_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "ssh/operations.h"
#include "support/no_events.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::NoEvents;

// The order of the members matters: dir must exist before state starts up in it, and runtime
// before the dispatcher that is built on it. Destruction runs the other way, so the dispatcher
// goes first and the folder last.
class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() : state(start_up(dir.path()).value()), dispatcher(runtime) {
    register_commands(dispatcher, *state, events);
  }

  test::TempDir dir;
  std::unique_ptr<AppState> state;
  NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher;
};

// A saved server comes back with its name trimmed and is then listed under the same id. Refusals
// come in two shapes: a draft that cannot be read gives a plain string naming the argument and
// command, one with a bad value gives an object with kind and message.
TEST_F(CommandTableTest, SavesListsAndRefusesBadDrafts) {
  auto saved = dispatcher.call("save_server",
                               R"({"draft":{"name":" web ","host":"h","username":"u","port":22}})");
  ASSERT_TRUE(saved.ok) << saved.body.dump();
  EXPECT_EQ(saved.body["server"]["name"], "web");

  auto listed = dispatcher.call("get_state", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.body["servers"][0]["id"], saved.body["server"]["id"]);

  auto twice = dispatcher.call(
      "save_server", R"({"draft":{"name":"a","name":"b","host":"h","username":"u","port":22}})");
  EXPECT_EQ(twice.body, "invalid args `draft` for command `save_server`: duplicate field `name`");
  auto missing =
      dispatcher.call("save_server", R"({"draft":{"host":"h","username":"u","port":1}})");
  EXPECT_EQ(missing.body, "invalid args `draft` for command `save_server`: missing field `name`");
  // 65536 is one past the largest port. It is answered with the message object, so the number is
  // read as a field first and its range is checked afterwards.
  auto port = dispatcher.call("save_server",
                              R"({"draft":{"name":"n","host":"h","username":"u","port":65536}})");
  EXPECT_EQ(port.body,
            Json::parse(R"({"kind":"message","message":"Port must be between 1 and 65535"})"));
}

// The calls build on each other: the short password must be refused without creating a vault, or
// the change after it would not report that none is configured.
TEST_F(CommandTableTest, VaultCommandsAnswerWithTheirStatus) {
  EXPECT_EQ(dispatcher.call("get_credential_status", "").body,
            Json::parse(R"({"configured":false,"unlocked":false})"));
  EXPECT_EQ(
      dispatcher.call("unlock_credentials", R"({"masterPassword":"short"})").body,
      Json::parse(
          R"({"kind":"message","message":"A master password must be at least 8 characters long."})"));
  EXPECT_EQ(
      dispatcher
          .call("change_master_password",
                R"({"currentPassword":"12345678","newPassword":"87654321"})")
          .body,
      Json::parse(
          R"({"kind":"message","message":"MASTER_PASSWORD_NOT_CONFIGURED: There is no saved credential vault to change."})"));
  // Resetting succeeds with a null body although no vault was ever set up.
  EXPECT_EQ(dispatcher.call("reset_credentials", R"({"masterPassword":"12345678"})").body,
            Json(nullptr));
}

// Ids of cancels that arrive before their command wait in the cancellation table; their size is
// bounded where they enter, in every command that takes one.
TEST_F(CommandTableTest, OperationIdsAreAtMost128Bytes) {
  // Sends the same two arguments to whichever command is named; the server id matches nothing, so
  // no connection is attempted.
  auto call = [&](const char* command, const std::string& id) {
    Json args = {{"serverId", "no-such-server"}, {"operationId", id}};
    return dispatcher.call(command, args.dump());
  };
  for (const char* command : {"cancel_operation", "connect_server", "get_dashboard"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, std::string(129, 'x')).body,
              Json(fmt::format("invalid args `operationId` for command `{}`: invalid length 129, "
                               "expected at most 128 bytes",
                               command)));
    // An argument error is a bare JSON string, so a body of another type shows that an id of
    // exactly 128 bytes got past the length check, whatever the command answered then.
    EXPECT_NE(call(command, std::string(128, 'x')).body.type(), Json::value_t::string);
  }
  auto pending = [] { return operation_registry().table().lock().value()->size(); };
  // Counted after the loop above, whose accepted 128-byte ids may have left entries of their own.
  const auto before = pending();
  // Twenty different ids of 1 MiB, from 'a' to 't': if they were stored, none would replace
  // another and the count would grow by 20.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(call("cancel_operation", std::string(1024 * 1024, 'a' + i)).ok);
  }
  EXPECT_EQ(pending(), before);
}

// The exception leaves the block while the guard is held, and unwinding through the guard marks
// the lock as poisoned. Later calls that need the database get an error answer instead of an
// exception.
TEST_F(CommandTableTest, APoisonedDatabaseLockLeavesOtherTablesAnswering) {
  EXPECT_THROW(
      {
        auto db = state->db.lock();
        throw std::runtime_error("holder died");
      },
      std::runtime_error);
  auto listed = dispatcher.call("get_state", "{}");
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.body,
            Json::parse(R"({"kind":"message","message":"Quillmere database lock was poisoned"})"));
  // The credential status does not depend on the database lock, so it still answers normally.
  auto status = dispatcher.call("get_credential_status", "{}");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.body, Json::parse(R"({"configured":false,"unlocked":false})"));
}

}  // namespace
}  // namespace qm
