#include "store/servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/decode.h"
#include "core/json.h"

namespace qm {
namespace {

// Stops before FROM so that find_profile and list_profiles can each add their own clause. COALESCE
// turns a missing notes row into an empty text, which decode_row reads as a required column.
constexpr std::string_view kSelectProfile =
    "SELECT id, name, host, username, port, auth_method, key_path, group_name,\n"
    "tags_json, favorite, created_at, updated_at, last_connected_at,\n"
    "jump_host_id,\n"
    "COALESCE((SELECT notes FROM server_notes WHERE server_id = servers.id), '')\n";

// created_at and last_connected_at are missing from the update list, so an existing row keeps its
// own values whatever the profile holds. Updating in place matters too: INSERT OR REPLACE would
// delete the old row first, and the cascades would take its notes, saved commands and tunnels
// along.
constexpr std::string_view kSaveProfile =
    "INSERT INTO servers\n"
    "(id, name, host, username, port, auth_method, key_path, group_name,\n"
    "tags_json, favorite, created_at, updated_at, last_connected_at, jump_host_id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "name = excluded.name,\n"
    "host = excluded.host,\n"
    "username = excluded.username,\n"
    "port = excluded.port,\n"
    "auth_method = excluded.auth_method,\n"
    "key_path = excluded.key_path,\n"
    "group_name = excluded.group_name,\n"
    "tags_json = excluded.tags_json,\n"
    "favorite = excluded.favorite,\n"
    "jump_host_id = excluded.jump_host_id,\n"
    "updated_at = excluded.updated_at";

constexpr std::string_view kSaveNotes =
    "INSERT INTO server_notes(server_id, notes, updated_at) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(server_id) DO UPDATE SET notes=excluded.notes, updated_at=excluded.updated_at";

// Damaged tags never make a server unreadable. Invalid JSON parses to a discarded value, which is
// not an array and gives no tags; a single item that is not a string drops the whole list, so
// ["a", 1] gives none.
std::vector<std::string> parse_tags(const std::string& tags_json) {
  Json value = Json::parse(tags_json, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> tags;
  if (!value.is_array()) return tags;
  for (const auto& item : value) {
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

Result<ServerProfile> decode_row(const Statement& row) {
  ServerProfile p;
  p.id = TRY(text_column(row, 0));
  p.name = TRY(text_column(row, 1));
  p.host = TRY(text_column(row, 2));
  p.username = TRY(text_column(row, 3));
  p.port = TRY(port_column(row, 4));
  p.auth_method = auth_method_from_text(TRY(text_column(row, 5))).value_or(AuthMethod::Password);
  p.key_path = TRY(optional_text_column(row, 6));
  p.group_name = TRY(optional_text_column(row, 7));
  p.tags = parse_tags(TRY(text_column(row, 8)));
  p.favorite = TRY(integer_column(row, 9)) != 0;
  p.created_at = TRY(text_column(row, 10));
  p.updated_at = TRY(text_column(row, 11));
  p.last_connected_at = TRY(optional_text_column(row, 12));
  p.jump_host_id = TRY(optional_text_column(row, 13));
  p.notes = TRY(text_column(row, 14));
  return p;
}

Result<ServerProfile> decode_profile(const Statement& row) {
  auto profile = decode_row(row);
  if (!profile) return fail(fmt::format("Could not decode server: {}", profile.error()));
  return profile;
}

}  // namespace

std::string_view auth_method_text(AuthMethod method) {
  switch (method) {
    case AuthMethod::PrivateKey:
      return "privateKey";
    case AuthMethod::Agent:
      return "agent";
    case AuthMethod::Password:
      break;
  }
  return "password";
}

std::optional<AuthMethod> auth_method_from_text(std::string_view text) {
  for (const auto method : {AuthMethod::Password, AuthMethod::PrivateKey, AuthMethod::Agent}) {
    if (auth_method_text(method) == text) return method;
  }
  return std::nullopt;
}

Json to_json(const ServerProfile& p) {
  Json json = Json::object();
  json["id"] = p.id;
  json["name"] = p.name;
  json["host"] = p.host;
  json["username"] = p.username;
  json["port"] = p.port;
  json["authMethod"] = auth_method_text(p.auth_method);
  json["keyPath"] = optional_json(p.key_path);
  json["jumpHostId"] = optional_json(p.jump_host_id);
  json["groupName"] = optional_json(p.group_name);
  json["tags"] = p.tags;
  json["notes"] = p.notes;
  json["favorite"] = p.favorite;
  json["createdAt"] = p.created_at;
  json["updatedAt"] = p.updated_at;
  json["lastConnectedAt"] = optional_json(p.last_connected_at);
  return json;
}

ServerDraft decode_server_draft(const Json& value) {
  expect_object(value, "ServerDraft");
  ServerDraft d;
  d.id = optional_string_field(value, "id");
  d.name = decode_string(required_field(value, "name"));
  d.host = decode_string(required_field(value, "host"));
  d.username = decode_string(required_field(value, "username"));
  d.port = decode_unsigned(required_field(value, "port"), UINT64_MAX, "u64");
  if (const Json* method = optional_field(value, "authMethod")) {
    const auto text = decode_string(*method);
    const auto known = auth_method_from_text(text);
    if (!known) {
      throw DecodeError(fmt::format(
          "unknown variant `{}`, expected one of `password`, `privateKey`, `agent`", text));
    }
    d.auth_method = *known;
  }
  d.key_path = optional_string_field(value, "keyPath");
  d.jump_host_id = optional_string_field(value, "jumpHostId");
  d.group_name = optional_string_field(value, "groupName");
  if (const Json* tags = optional_field(value, "tags")) d.tags = decode_string_array(*tags);
  if (const Json* notes = optional_field(value, "notes")) d.notes = decode_string(*notes);
  if (const Json* favorite = optional_field(value, "favorite")) d.favorite = decode_bool(*favorite);
  d.secrets.password = optional_string_field(value, "password");
  d.secrets.key_passphrase = optional_string_field(value, "keyPassphrase");
  d.secrets.sudo_password = optional_string_field(value, "sudoPassword");
  return d;
}

// Joins the settings that decide where and how a login is made. Name, group, tags, notes and
// favorite are left out, so editing them leaves the key unchanged. Host h, port 22, user u with a
// password and neither key file nor bastion gives "h:22:u:password::".
std::string connection_key(const ServerProfile& p) {
  return fmt::format("{}:{}:{}:{}:{}:{}", p.host, p.port, p.username,
                     auth_method_text(p.auth_method), p.key_path.value_or(""),
                     p.jump_host_id.value_or(""));
}

Result<std::optional<ServerProfile>> find_profile(DatabaseHandle& handle, const std::string& id) {
  auto db = TRY(handle.lock());
  // Prepare errors leave the lambda as one Result, so they get the same prefix as a failing step.
  auto read = [&]() -> Result<Statement> {
    auto stmt = TRY(db->prepare(std::string(kSelectProfile) + "FROM servers WHERE id = ?1"));
    stmt.bind(1, id);
    return stmt;
  }();
  if (!read) return fail(fmt::format("Could not read server: {}", read.error()));
  auto has_row = read->step();
  if (!has_row) return fail(fmt::format("Could not read server: {}", has_row.error()));
  // No row is a success with an empty optional; load_profile is what turns it into an error.
  if (!*has_row) return std::optional<ServerProfile>();
  return TRY(decode_profile(*read));
}

Result<ServerProfile> load_profile(DatabaseHandle& db, const std::string& id) {
  auto profile = TRY(find_profile(db, id));
  if (!profile) return fail("That server no longer exists");
  return std::move(*profile);
}

Result<std::vector<ServerProfile>> list_profiles(DatabaseHandle& handle) {
  auto db = TRY(handle.lock());
  auto stmt = db->prepare(std::string(kSelectProfile) +
                          "FROM servers ORDER BY favorite DESC, name COLLATE NOCASE ASC");
  if (!stmt) return fail(fmt::format("Could not read servers: {}", stmt.error()));
  std::vector<ServerProfile> profiles;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return fail(fmt::format("Could not read servers: {}", has_row.error()));
    if (!*has_row) break;
    // One row that cannot be decoded fails the whole list; no partial list is returned.
    profiles.push_back(TRY(decode_profile(*stmt)));
  }
  return profiles;
}

// The server row takes its time from p.updated_at, while `now` stamps only the notes.
Result<> store_profile(DatabaseHandle& handle, const ServerProfile& p, const std::string& now) {
  auto db = TRY(handle.lock());
  auto saved = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare(kSaveProfile));
    stmt.bind(1, p.id)
        .bind(2, p.name)
        .bind(3, p.host)
        .bind(4, p.username)
        .bind(5, std::int64_t{p.port})
        .bind(6, auth_method_text(p.auth_method))
        .bind(7, p.key_path)
        .bind(8, p.group_name)
        .bind(9, Json(p.tags).dump())
        .bind(10, std::int64_t{p.favorite ? 1 : 0})
        .bind(11, p.created_at)
        .bind(12, p.updated_at)
        .bind(13, p.last_connected_at)
        .bind(14, p.jump_host_id);
    return stmt.run();
  }();
  if (!saved) return fail(fmt::format("Could not save server: {}", saved.error()));
  // The notes come second because server_notes.server_id references the server row, which for a
  // new server does not exist until the first statement has run.
  auto notes = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare(kSaveNotes));
    stmt.bind(1, p.id).bind(2, p.notes).bind(3, now);
    return stmt.run();
  }();
  if (!notes) return fail(fmt::format("Could not save server notes: {}", notes.error()));
  return {};
}

Result<> rename_profile(DatabaseHandle& handle, const std::string& id, const std::string& name,
                        const std::string& now) {
  auto db = TRY(handle.lock());
  auto changed = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare("UPDATE servers SET name = ?1, updated_at = ?2 WHERE id = ?3"));
    stmt.bind(1, name).bind(2, now).bind(3, id);
    return stmt.run();
  }();
  if (!changed) return fail(fmt::format("Could not rename server: {}", changed.error()));
  // An UPDATE that matches no row is no SQL error, so the count of changed rows is what reveals a
  // missing server.
  if (*changed == 0) return fail("That server no longer exists");
  return {};
}

// The foreign keys do the rest: notes, saved commands and tunnels of the server go with it, and
// servers that used it as their bastion get a NULL jump_host_id. An id that does not exist still
// succeeds.
Result<> delete_profile(DatabaseHandle& handle, const std::string& id) {
  auto db = TRY(handle.lock());
  auto deleted = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare("DELETE FROM servers WHERE id = ?1"));
    stmt.bind(1, id);
    return stmt.run();
  }();
  if (!deleted) return fail(fmt::format("Could not delete server: {}", deleted.error()));
  return {};
}

// Collects the id and the servers that reach it through their bastions, directly or over several
// hops. The list has to be loaded before a delete, which clears the links followed here. The id
// itself is in the result even if the list lacks it.
std::vector<std::string> affected_profiles(const std::vector<ServerProfile>& profiles,
                                           const std::string& id) {
  std::set<std::string> affected{id};
  // Repeats until a pass adds nothing, because the list may name a server before its bastion. With
  // C behind B, B behind A and the order C, B, A, the first pass for A adds B, the second adds C
  // and the third ends the loop. An id is added once at most, so a ring of bastions ends too.
  for (bool added = true; added;) {
    added = false;
    for (const auto& p : profiles) {
      if (!affected.contains(p.id) && p.jump_host_id && affected.contains(*p.jump_host_id)) {
        affected.insert(p.id);
        added = true;
      }
    }
  }
  return {affected.begin(), affected.end()};  // std::set orders by bytes
}

}  // namespace qm
