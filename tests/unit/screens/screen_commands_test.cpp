// The packages, cron and accounts commands refuse bad input before they connect: called through
// the real command table for a server that does not exist, each answers with the input's own
// error rather than "That server no longer exists".
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/startup.h"
#include "support/no_events.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

class ScreenCommandChecks : public ::testing::Test {
 protected:
  ScreenCommandChecks() { register_commands(dispatcher, *state, events); }

  // The error message of a call to the missing server.
  std::string error_of(std::string_view command, Json args) {
    args["serverId"] = "no-such-server";
    const auto reply = dispatcher.call(command, args.dump());
    EXPECT_FALSE(reply.ok) << command;
    return reply.body.is_string() ? reply.body.get<std::string>()
                                  : reply.body.value("message", reply.body.dump());
  }

  test::TempDir dir;
  std::unique_ptr<AppState> state = start_up(dir.path()).value();
  test::NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
};

TEST_F(ScreenCommandChecks, BadInputIsRefusedBeforeConnecting) {
  const struct {
    std::string_view command;
    Json args;
    std::string_view error;
  } cases[] = {
      {"package_action", {{"action", "install"}, {"name", "a;b"}}, "Invalid package name"},
      {"package_action", {{"action", "remove"}}, "Choose a package"},
      {"package_action", {{"action", "autoremove"}}, "Unsupported package action"},
      {"get_package_details", {{"name", "$(id)"}}, "Invalid package name"},
      {"save_cron_job",
       {{"input", {{"schedule", "0 0 * * * *"}, {"command", "x"}}}},
       "Cron schedules need exactly five fields"},
      {"save_cron_job",
       {{"input", {{"schedule", "0 0 * * sometimes"}, {"command", "x"}}}},
       "That cron expression is not valid"},
      {"save_cron_job",
       {{"input", {{"schedule", "0 0 * * *"}, {"command", "a\nb"}}}},
       "Enter a single-line cron command"},
      {"cron_action",
       {{"id", "system:/etc/crontab:1"}, {"action", "delete"}},
       "Unsupported cron action"},
      {"create_user", {{"input", {{"name", "two words"}}}}, "Invalid username"},
      {"create_user", {{"input", {{"name", "-o"}}}}, "Invalid username"},
      {"create_user", {{"input", {{"name", "ok"}, {"groups", {"a;b"}}}}}, "Invalid group"},
      {"create_user", {{"input", {{"name", "ok"}, {"password", "a\nb"}}}}, "Enter a password"},
      {"account_action", {{"action", "lock"}, {"name", "$(reboot)"}}, "Invalid username"},
      {"account_action", {{"action", "create-group"}, {"name", "a b"}}, "Invalid group"},
      {"account_action", {{"action", "shell"}, {"name", "ops"}}, "Enter a shell"},
      {"account_action", {{"action", "promote"}, {"name", "ops"}}, "Unsupported account action"},
      {"reset_user_password", {{"name", "ops"}, {"password", "a\nb"}}, "Enter a password"},
      {"reset_user_password", {{"name", "ops;"}, {"password", "x"}}, "Invalid username"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.args.dump();
  // Good input does reach the server lookup.
  EXPECT_EQ(error_of("package_action", {{"action", "update"}}), "That server no longer exists");
}

}  // namespace
}  // namespace qm
