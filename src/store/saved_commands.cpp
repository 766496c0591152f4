/*
 * Stores named command lines in saved_commands and converts them to and from JSON. A wrong JSON
 * shape throws in decode_saved_command_input, while save_saved_command checks the content and
 * reports problems through its Result. Reading pairs kSelect with decode_row by column position,
 * so the two change together. Each database function takes the lock itself.
 */
#include "store/saved_commands.h"

#include <fmt/format.h>

#include "core/decode.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"

namespace qm {
namespace {

// When ?1 is NULL the comparison is never true, so only the global rows match.
constexpr std::string_view kSelect =
    "SELECT id, server_id, name, command FROM saved_commands WHERE server_id IS NULL OR "
    "server_id = ?1 ORDER BY name COLLATE NOCASE";
// Saving an existing id updates its row in place, which can also move a command between global and
// one server.
constexpr std::string_view kUpsert =
    "INSERT INTO saved_commands(id, server_id, name, command) VALUES (?1, ?2, ?3, ?4) ON "
    "CONFLICT(id) DO UPDATE SET server_id=excluded.server_id, name=excluded.name, "
    "command=excluded.command";

Result<SavedCommand> decode_row(const Statement& row) {
  SavedCommand c;
  c.id = TRY(text_column(row, 0));
  c.server_id = TRY(optional_text_column(row, 1));
  c.name = TRY(text_column(row, 2));
  c.command = TRY(text_column(row, 3));
  return c;
}

}  // namespace

Json to_json(const SavedCommand& c) {
  Json json = Json::object();
  json["id"] = c.id;
  json["serverId"] = optional_json(c.server_id);
  json["name"] = c.name;
  json["command"] = c.command;
  return json;
}

SavedCommandInput decode_saved_command_input(const Json& value) {
  expect_object(value, "SavedCommandInput");
  SavedCommandInput input;
  input.id = optional_string_field(value, "id");
  input.server_id = optional_string_field(value, "serverId");
  input.name = decode_string(required_field(value, "name"));
  input.command = decode_string(required_field(value, "command"));
  return input;
}

Result<std::vector<SavedCommand>> get_saved_commands(DatabaseHandle& handle,
                                                     const std::optional<std::string>& server_id) {
  auto db = TRY(handle.lock());
  auto stmt = db->prepare(kSelect);
  // A failed prepare is not handled here but passed on to collect_rows with the statement.
  if (stmt) stmt->bind(1, server_id);
  return collect_rows(std::move(stmt), decode_row,
                      "Could not read saved commands: ", "Could not decode saved command: ");
}

Result<SavedCommand> save_saved_command(DatabaseHandle& handle, const SavedCommandInput& input) {
  SavedCommand c;
  c.name = TRY(required_text(input.name, "command name"));
  c.command = TRY(required_text(input.command, "command"));
  // Counts bytes, not characters: 20000 pass, 20001 fail.
  if (c.command.size() > kSavedCommandLimit) return fail("Saved commands are limited to 20 KB");
  // load_profile locks the handle itself, so it runs before the lock is taken below. It also gives
  // a missing server its own message instead of a foreign key error.
  if (input.server_id) TRY(load_profile(handle, *input.server_id));
  // Trimming only decides whether the id is blank; a given id is stored as it came.
  c.id = input.id && !trim(*input.id).empty() ? *input.id : new_uuid_v4();
  c.server_id = input.server_id;

  auto db = TRY(handle.lock());
  auto saved = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare(kUpsert));
    stmt.bind(1, c.id).bind(2, c.server_id).bind(3, c.name).bind(4, c.command);
    return stmt.run();
  }();
  if (!saved) return fail(fmt::format("Could not save command: {}", saved.error()));
  return c;
}

Result<> delete_saved_command(DatabaseHandle& handle, const std::string& id) {
  auto db = TRY(handle.lock());
  auto deleted = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare("DELETE FROM saved_commands WHERE id = ?1"));
    stmt.bind(1, id);
    return stmt.run();
  }();
  if (!deleted) return fail(fmt::format("Could not delete command: {}", deleted.error()));
  return {};
}

}  // namespace qm
