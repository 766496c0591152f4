// Server profiles: the records, their JSON forms and the store operations on the `servers` and
// `server_notes` tables. Every server command starts with load_profile(); the commands that edit
// profiles are in server_commands.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "store/sqlite.h"
#include "vault/vault_file.h"

namespace qm {

using DatabaseHandle = Guarded<Database>;

// Agent logins keep no secret: the keys stay in the ssh-agent at SSH_AUTH_SOCK.
enum class AuthMethod { Password, PrivateKey, Agent };
std::string_view auth_method_text(AuthMethod method);
// The method a stored or sent text names; none for an unknown text.
std::optional<AuthMethod> auth_method_from_text(std::string_view text);

struct ServerProfile {
  std::string id;
  std::string name;
  std::string host;
  std::string username;
  std::uint16_t port = 22;
  AuthMethod auth_method = AuthMethod::Password;
  std::optional<std::string> key_path;
  std::optional<std::string> jump_host_id;
  std::optional<std::string> group_name;
  std::vector<std::string> tags;
  std::string notes;
  bool favorite = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_connected_at;
};
Json to_json(const ServerProfile& profile);

// The `draft` argument of save_server. Secrets are kept apart from the profile: they go to the
// vault only. A secret that is "present" may be the empty string, which clears it.
struct ServerDraft {
  std::optional<std::string> id;
  std::string name;
  std::string host;
  std::string username;
  std::uint64_t port = 0;
  AuthMethod auth_method = AuthMethod::Password;
  std::optional<std::string> key_path;
  std::optional<std::string> jump_host_id;
  std::optional<std::string> group_name;
  std::vector<std::string> tags;
  std::string notes;
  bool favorite = false;
  ServerSecrets secrets;
};
// Throws DecodeError.
ServerDraft decode_server_draft(const Json& value);

// The text that identifies how a profile is reached and logged in to: host, port, username,
// authentication method, key path and bastion joined with colons. Two profiles with the same
// text share a connection; an edit that changes it ends the live sessions.
std::string connection_key(const ServerProfile& profile);

[[nodiscard]] Result<ServerProfile> load_profile(DatabaseHandle& db, const std::string& id);
// Like load_profile, but a missing row is no error.
[[nodiscard]] Result<std::optional<ServerProfile>> find_profile(DatabaseHandle& db,
                                                                const std::string& id);
// Favourites first, then by name regardless of letter case.
[[nodiscard]] Result<std::vector<ServerProfile>> list_profiles(DatabaseHandle& db);

// Writes the profile row (insert or update) and its notes row, under one hold of the lock.
[[nodiscard]] Result<> store_profile(DatabaseHandle& db, const ServerProfile& profile,
                                     const std::string& now);
// Fails with "That server no longer exists" when no row changed.
[[nodiscard]] Result<> rename_profile(DatabaseHandle& db, const std::string& id,
                                      const std::string& name, const std::string& now);
// Deleting an id that does not exist succeeds.
[[nodiscard]] Result<> delete_profile(DatabaseHandle& db, const std::string& id);

// The profile and every profile that reaches it through bastions, ids in ascending byte order.
std::vector<std::string> affected_profiles(const std::vector<ServerProfile>& profiles,
                                           const std::string& id);

}  // namespace qm
