#include "app/server_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/ids.h"
#include "core/text.h"
#include "core/time_text.h"
#include "ssh/connections.h"
#include "ssh/ssh_agent.h"
#include "store/ssh_local.h"
#include "tunnels/tunnel_table.h"

namespace qm {
namespace {

constexpr std::size_t kNotesLimit = 100'000;

std::vector<std::string> clean_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> cleaned;
  for (const auto& tag : tags) {
    auto text = trim(tag);
    text.erase(0, text.find_first_not_of('#'));
    if (!text.empty()) cleaned.push_back(std::move(text));
  }
  return cleaned;
}

// Walks the bastion chain from `jump_host_id`; the profile itself counts as visited, so naming
// itself is a cycle too.
Result<> check_bastion_chain(DatabaseHandle& db, const std::string& profile_id,
                             const std::string& jump_host_id) {
  std::set<std::string> visited{profile_id};
  std::optional<std::string> current = jump_host_id;
  while (current) {
    if (!visited.insert(*current).second) {
      return fail("Bastion profiles cannot contain a connection cycle");
    }
    auto bastion = TRY(find_profile(db, *current));
    if (!bastion) return fail("The selected bastion profile no longer exists");
    current = bastion->jump_host_id;
  }
  return {};
}

// Whether saving the draft touches the vault: it stores a secret, edits a stored profile's
// secrets (even clearing one), or names an id the page chose for a profile not yet stored.
bool needs_vault(const ServerDraft& draft, const std::optional<ServerProfile>& before) {
  if (has_non_empty_secret(draft.secrets)) return true;
  if (before) return !draft.secrets.empty();
  return draft.id.has_value();
}

// Validates and writes a draft with its secrets; the steps of a save that duplicate_server
// shares. Nothing is written when a check fails.
Result<ServerProfile> write_draft(AppState& state, const ServerDraft& draft,
                                  const std::optional<ServerProfile>& before) {
  ServerProfile profile;
  profile.name = TRY(required_text(draft.name, "server name"));
  profile.host = TRY(required_text(draft.host, "host"));
  profile.username = TRY(required_text(draft.username, "username"));
  if (draft.port < 1 || draft.port > 65535) return fail("Port must be between 1 and 65535");
  profile.port = static_cast<std::uint16_t>(draft.port);

  const auto now = now_text();
  profile.id = draft.id && !trim(*draft.id).empty() ? *draft.id : new_uuid_v4();

  if (draft.jump_host_id && !trim(*draft.jump_host_id).empty()) {
    profile.jump_host_id = trim(*draft.jump_host_id);
    TRY(check_bastion_chain(state.db, profile.id, *profile.jump_host_id));
  }

  profile.created_at = before ? before->created_at : now;
  profile.updated_at = now;
  profile.last_connected_at = before ? before->last_connected_at : std::nullopt;
  profile.tags = clean_tags(draft.tags);
  if (draft.notes.size() > kNotesLimit) return fail("Server notes are limited to 100 KB");
  profile.notes = draft.notes;
  profile.auth_method = draft.auth_method;
  profile.key_path = draft.key_path;
  if (draft.group_name && !trim(*draft.group_name).empty()) profile.group_name = draft.group_name;
  profile.favorite = draft.favorite;

  const bool vault_needed = needs_vault(draft, before);
  if (vault_needed) TRY(check_vault_ready(state.vault));

  // The profile row, the notes row and the vault are written one after the other; a later
  // failure leaves the earlier writes in place.
  TRY(store_profile(state.db, profile, now));
  if (vault_needed) {
    TRY(update_secrets(state.vault, profile.id, before ? ProfileAge::Existing : ProfileAge::New,
                       draft.secrets));
  }
  return load_profile(state.db, profile.id);
}

// Ends everything live for a server whose connection settings changed, that is going away or
// that the user disconnects: its tunnels, live log streams and terminals, then its cached
// connection.
Result<> end_server_sessions(AppState& state, const std::string& server_id) {
  TRY(stop_server_tunnels(state.db, server_id));
  TRY(state.log_streams.close_server(server_id));
  TRY(state.terminals.close_server(server_id));
  return drop_server_connection(server_id);
}

}  // namespace

Json to_json(const ServerSaveResult& result) {
  Json json = Json::object();
  json["server"] = to_json(result.server);
  json["invalidatedServerIds"] = result.invalidated_server_ids;
  return json;
}

Result<Json> get_state(AppState& state) {
  const LocalSsh local = discover_local_ssh();
  auto profiles = TRY(list_profiles(state.db));
  auto list = [](const auto& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(to_json(item));
    return array;
  };
  Json snapshot = Json::object();
  snapshot["version"] = 1;
  snapshot["servers"] = list(profiles);
  snapshot["sshKeys"] = list(local.keys);
  snapshot["sshConfigEntries"] = list(local.config_entries);
  const AgentStatus agent = probe_ssh_agent();
  snapshot["sshAgent"] = {{"running", agent.running}, {"keys", agent.keys}};
  return snapshot;
}

Result<ServerSaveResult> save_server(AppState& state, const ServerDraft& draft) {
  std::optional<ServerProfile> before;
  if (draft.id) before = TRY(find_profile(state.db, *draft.id));

  ServerSaveResult result;
  result.server = TRY(write_draft(state, draft, before));

  // Live sessions survive an edit that keeps how the server is reached and logged in to; a
  // change of the sudo password alone never ends them.
  const bool login_unchanged = !draft.secrets.password && !draft.secrets.key_passphrase && before &&
                               connection_key(*before) == connection_key(result.server);
  if (!login_unchanged) {
    result.invalidated_server_ids =
        affected_profiles(TRY(list_profiles(state.db)), result.server.id);
    for (const auto& id : result.invalidated_server_ids) TRY(end_server_sessions(state, id));
  }
  return result;
}

Result<ServerProfile> rename_server(AppState& state, const std::string& server_id,
                                    const std::string& name) {
  const auto trimmed = TRY(required_text(name, "server name"));
  TRY(rename_profile(state.db, server_id, trimmed, now_text()));
  return load_profile(state.db, server_id);
}

Result<> delete_server(AppState& state, const std::string& server_id) {
  for (const auto& id : affected_profiles(TRY(list_profiles(state.db)), server_id)) {
    TRY(end_server_sessions(state, id));
  }
  TRY(remove_secrets(state.vault, server_id));
  // Dependants keep their rows; the foreign key clears their bastion.
  return delete_profile(state.db, server_id);
}

Result<ServerProfile> duplicate_server(AppState& state, const std::string& server_id) {
  const auto source = TRY(load_profile(state.db, server_id));
  ServerDraft draft;
  draft.name = fmt::format("{} copy", source.name);
  draft.host = source.host;
  draft.username = source.username;
  draft.port = source.port;
  draft.auth_method = source.auth_method;
  draft.key_path = source.key_path;
  draft.jump_host_id = source.jump_host_id;
  draft.group_name = source.group_name;
  draft.tags = source.tags;
  draft.notes = source.notes;
  draft.favorite = false;
  draft.secrets.password = TRY(lookup_credential(state.vault, source.id, SecretKind::Password));
  draft.secrets.key_passphrase =
      TRY(lookup_credential(state.vault, source.id, SecretKind::KeyPassphrase));
  draft.secrets.sudo_password =
      TRY(lookup_credential(state.vault, source.id, SecretKind::SudoPassword));
  return write_draft(state, draft, std::nullopt);
}

Result<> disconnect_server(AppState& state, const std::string& server_id) {
  return end_server_sessions(state, server_id);
}

Result<> end_all_sessions(AppState& state) {
  // Unconditional: a poisoned table is passed over, so the rest still ends.
  stop_all_tunnels();
  static_cast<void>(state.log_streams.close_all());
  static_cast<void>(state.terminals.close_all());
  drop_all_connections();
  return {};
}

}  // namespace qm
