// The saved-commands view's server command: run_saved_command runs a command line as the login
// user and answers its output. The list, save and delete commands are plain store commands
// (store/saved_commands.h).
//
//   d.add(server_command("run_saved_command", state,
//                        checked(check_saved_command, run_saved_command),
//                        arg::String{"command"}));
#pragma once

#include <string>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

struct CommandResult {
  std::string server_id;
  std::string server_name;
  std::string stdout_text;  // each stream cut at 1 MiB, with the note
  std::string stderr_text;
  int exit_code = -1;
};
Json to_json(const CommandResult& result);

// Before connecting: not blank, at most 20,000 bytes as sent;
// "Enter a command no larger than 20 KB".
[[nodiscard]] Result<> check_saved_command(const std::string& command);

// Runs `command` exactly as sent; any exit status is a result.
[[nodiscard]] Result<CommandResult> run_saved_command(ServerCall& call, const std::string& command);

}  // namespace qm
