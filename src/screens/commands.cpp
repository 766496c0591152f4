#include "screens/commands.h"

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "store/saved_commands.h"

namespace qm {

Json to_json(const CommandResult& result) {
  Json json = Json::object();
  json["serverId"] = result.server_id;
  json["serverName"] = result.server_name;
  json["stdout"] = result.stdout_text;
  json["stderr"] = result.stderr_text;
  json["exitCode"] = result.exit_code;
  json["error"] = nullptr;  // failures are command errors instead
  return json;
}

Result<> check_saved_command(const std::string& command) {
  if (command.size() > kSavedCommandLimit || trim(command).empty()) {
    return fail("Enter a command no larger than 20 KB");
  }
  return {};
}

Result<CommandResult> run_saved_command(ServerCall& call, const std::string& command) {
  auto output = TRY(call.run(command));
  CommandResult result;
  result.server_id = call.profile().id;
  result.server_name = call.profile().name;
  result.stdout_text = truncate_output(std::move(output.stdout_text));
  result.stderr_text = truncate_output(std::move(output.stderr_text));
  result.exit_code = output.exit_status;
  return result;
}

}  // namespace qm
