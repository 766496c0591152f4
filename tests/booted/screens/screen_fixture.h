// A booted server and the command table the front ends use, for the tests of one server screen:
// the commands are called by name with JSON arguments, as the page calls them.
//
//   class BootedCron : public test::ScreenOnTestServer<test::TestServerProfile::Plain> {};
//   TEST_F(BootedCron, Lists) {
//     const std::string id = sudo_password_profile();   // qm-sudo-pw with its stored passwords
//     auto jobs = call("get_cron_jobs", {{"serverId", id}});
//     ASSERT_TRUE(jobs) << jobs.error();
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/json.h"
#include "ssh/connections.h"
#include "support/root_draft.h"
#include "support/stream_events.h"
#include "support/test_server.h"
#include "vault/vault_state.h"

namespace qm::test {

template <TestServerProfile Profile>
class ScreenOnTestServer : public OnTestServer<Profile> {
 protected:
  ScreenOnTestServer() { register_commands(dispatcher, *state, events); }
  ~ScreenOnTestServer() override { drop_all_connections(); }

  // The command's result, or its error message (or the dispatcher's plain string).
  Result<Json> call(std::string_view command, const Json& args) {
    const auto reply = dispatcher.call(command, args.dump());
    if (reply.ok) return reply.body;
    if (reply.body.is_string()) return fail(reply.body.template get<std::string>());
    return fail(reply.body.value("message", reply.body.dump()));
  }

  // The server's root login by key.
  std::string root_profile() {
    return save_server(*state, root_key_draft("root", this->server())).value().server.id;
  }
  // `user` logging in with `password`; with a sudo password stored when one is given.
  std::string password_profile(const std::string& user, const std::string& password,
                               std::optional<std::string> sudo_password = std::nullopt) {
    if (!unlock_credentials(state->vault, "master password")) ADD_FAILURE() << "vault";
    ServerDraft draft;
    draft.name = user;
    draft.host = this->server().host();
    draft.port = this->server().port();
    draft.username = user;
    draft.secrets.password = password;
    draft.secrets.sudo_password = std::move(sudo_password);
    return save_server(*state, draft).value().server.id;
  }
  // The password-sudo test user, with its password stored for sudo as well.
  std::string sudo_password_profile() {
    const std::string password = this->server().password(kSudoPasswordUser);
    return password_profile(kSudoPasswordUser, password, password);
  }

  TempDir data;
  // Before the state: the live sessions' last events go here when it goes.
  StreamEvents events{"log-stream-output", "log-stream-closed"};
  std::unique_ptr<AppState> state = start_up(data.path()).value();
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
};

}  // namespace qm::test
