// Saved commands: named shell command lines, global (offered for every server) or bound to one
// server. The page lists them for a server and runs one through run_saved_command
// (screens/commands.h), which gets the text itself.
//
//   auto listed = TRY(get_saved_commands(db, server_id));     // global ones and the server's
//   auto saved = TRY(save_saved_command(db, input));          // checked, then stored
//
// Deleting a server deletes its commands through the foreign key; global ones stay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "store/servers.h"

namespace qm {

inline constexpr std::size_t kSavedCommandLimit = 20'000;

struct SavedCommand {
  std::string id;
  std::optional<std::string> server_id;  // none: global
  std::string name;
  std::string command;
};
Json to_json(const SavedCommand& command);

// The `input` argument of save_saved_command. A blank id means a new command.
struct SavedCommandInput {
  std::optional<std::string> id;
  std::optional<std::string> server_id;
  std::string name;
  std::string command;
};
// Throws DecodeError.
SavedCommandInput decode_saved_command_input(const Json& value);

// The global commands and, with a server, that server's, in one name order regardless of case.
[[nodiscard]] Result<std::vector<SavedCommand>> get_saved_commands(
    DatabaseHandle& db, const std::optional<std::string>& server_id);
[[nodiscard]] Result<SavedCommand> save_saved_command(DatabaseHandle& db,
                                                      const SavedCommandInput& input);
// Deleting an id that does not exist succeeds.
[[nodiscard]] Result<> delete_saved_command(DatabaseHandle& db, const std::string& id);

}  // namespace qm
