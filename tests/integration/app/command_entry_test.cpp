// One-line server-command entries, called through a dispatcher the way the front ends call them:
// the order arguments are decoded in, checks that run before any connection, the body's typed
// arguments and result, and the call's own cancellation token.
#include "app/command_entry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include "app/server_commands.h"
#include "app/startup.h"
#include "core/error_object.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/operations.h"
#include "ssh/shell_quote.h"
#include "support/root_draft.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The body of the test commands: prints its arguments on the server.
Result<std::string> echo_arguments(ServerCall& call, const std::string& text, std::uint64_t number,
                                   bool flag) {
  const auto output = TRY(
      call.run_checked(fmt::format("printf '%s|%s|%s' {} {} {}", shell_quote(text), number, flag)));
  return output.stdout_text;
}

// A check that refuses empty text and hands the body the text in upper case.
Result<std::string> check_text(const std::string& text) {
  if (text.empty()) return fail("Enter a text");
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}
Result<std::string> echo_checked(ServerCall& call, const std::string& upper) {
  return TRY(call.run_checked("printf '%s' " + shell_quote(upper))).stdout_text;
}

class CommandEntry : public ::testing::Test {
 protected:
  CommandEntry() : state(start_up(data.path()).value()), dispatcher(runtime) {
    dispatcher.add(server_command("echo_arguments", *state, echo_arguments, arg::String{"text"},
                                  arg::Unsigned{"number"}, arg::Bool{"flag"}));
    dispatcher.add(server_command("echo_checked", *state, checked(check_text, echo_checked),
                                  arg::String{"text"}));
    dispatcher.add(server_command("wait_for_cancel", *state, [](ServerCall& call) -> Result<> {
      for (;;) {
        TRY(call.check_cancelled());
        std::this_thread::sleep_for(10ms);
      }
    }));
  }
  ~CommandEntry() override { drop_all_connections(); }

  std::string save() {
    return save_server(*state, test::root_key_draft("web", test::SshServer::shared()))
        .value()
        .server.id;
  }
  Reply call(std::string_view name, const Json& args) { return dispatcher.call(name, args.dump()); }

  test::SshTestEnv env;
  test::TempDir data;
  std::unique_ptr<AppState> state;
  TaskRuntime runtime;
  Dispatcher dispatcher;
};

TEST_F(CommandEntry, DecodesTheArgumentsInTableOrderBeforeAnythingRuns) {
  const struct {
    Json args;
    std::string expected;
  } cases[] = {
      {{{"text", "t"}, {"number", 1}, {"flag", true}},
       "invalid args `serverId` for command `echo_arguments`: command echo_arguments missing "
       "required key serverId"},
      {{{"serverId", "unknown"}, {"text", 5}, {"number", -1}, {"operationId", 5}},
       "invalid args `text` for command `echo_arguments`: invalid type: integer `5`, expected a "
       "string"},
      {{{"serverId", "unknown"}, {"text", "t"}, {"number", -1}, {"operationId", 5}},
       "invalid args `number` for command `echo_arguments`: invalid value: integer `-1`, expected "
       "usize"},
      {{{"serverId", "unknown"}, {"text", "t"}, {"number", 1}, {"operationId", 5}},
       "invalid args `flag` for command `echo_arguments`: command echo_arguments missing required "
       "key flag"},
      {{{"serverId", "unknown"}, {"text", "t"}, {"number", 1}, {"flag", true}, {"operationId", 5}},
       "invalid args `operationId` for command `echo_arguments`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    const auto reply = call("echo_arguments", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, c.expected) << c.args.dump();
  }
  // With every argument good, the body's frame runs: the profile is loaded first.
  const auto unknown = call(
      "echo_arguments", {{"serverId", "unknown"}, {"text", "t"}, {"number", 1}, {"flag", true}});
  EXPECT_EQ(unknown.body, to_error_object("That server no longer exists"));
}

TEST_F(CommandEntry, TheBodyGetsItsArgumentsAndItsResultBecomesJson) {
  const auto id = save();
  const auto reply = call("echo_arguments", {{"serverId", id},
                                             {"text", "it's $HOME"},
                                             {"number", 18446744073709551615u},
                                             {"flag", false},
                                             {"operationId", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body, "it's $HOME|18446744073709551615|false");
}

TEST_F(CommandEntry, AFailedCheckEndsTheCommandBeforeItConnects) {
  // Not even the profile is looked at: the server does not exist.
  EXPECT_EQ(call("echo_checked", {{"serverId", "unknown"}, {"text", ""}}).body,
            to_error_object("Enter a text"));
  // A passing check hands its value to the body.
  const auto reply = call("echo_checked", {{"serverId", save()}, {"text", "quiet"}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body, "QUIET");
}

TEST_F(CommandEntry, EachCallHasItsOwnCancellationToken) {
  const auto id = save();
  ASSERT_TRUE(
      call("echo_arguments", {{"serverId", id}, {"text", "warm"}, {"number", 1}, {"flag", true}})
          .ok);

  // Two calls on one server: the second waits for the connection. Cancelling the first must not
  // touch the second, which then runs on the same session.
  std::atomic<bool> second_done = false;
  Reply second;
  std::thread first_thread([&] {
    const auto first = call("wait_for_cancel", {{"serverId", id}, {"operationId", "first"}});
    EXPECT_EQ(first.body, to_error_object("Operation cancelled"));
  });
  std::this_thread::sleep_for(200ms);
  std::thread second_thread([&] {
    second = call("echo_arguments", {{"serverId", id},
                                     {"text", "second"},
                                     {"number", 2},
                                     {"flag", true},
                                     {"operationId", "second"}});
    second_done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second_done);  // still waiting for the session
  ASSERT_TRUE(cancel_operation("first"));
  first_thread.join();
  second_thread.join();
  ASSERT_TRUE(second.ok) << second.body.dump();
  EXPECT_EQ(second.body, "second|2|true");
  EXPECT_EQ(cached_connection_count(), 1u);
}

}  // namespace
}  // namespace qm
