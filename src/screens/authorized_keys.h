// The SSH keys tab of the administration view (ui/js/views/administration.js): the public keys in
// the login user's ~/.ssh/authorized_keys on the server, each with the fingerprint the server's
// own ssh-keygen computes, and adding or removing one. Everything runs as the login user; the
// file is edited with plain shell tools so that it keeps its permissions and every line the
// program does not understand.
//
//   d.add(server_command("get_authorized_keys", state, get_authorized_keys));
//   d.add(server_command("authorized_key_action", state,
//                        checked(check_authorized_key_action, authorized_key_action),
//                        arg::String{"action"}, arg::String{"key"}));
//
// Each listed key says whether it is the one this connection logged in with (`inUse`), so the
// page can ask twice before the person removes the key they depend on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

inline constexpr std::size_t kMaxAuthorizedKeyLines = 1000;
inline constexpr std::size_t kMaxAuthorizedKeyBytes = 20000;

struct AuthorizedKey {
  std::string id;  // 16 hex digits, stable for identical lines
  std::string kind;
  std::string fingerprint;
  std::string comment;
  std::string key;      // the whole line, options included
  bool in_use = false;  // the key this connection authenticated with

  bool operator==(const AuthorizedKey&) const = default;
};
Json to_json(const AuthorizedKey& key);

// SipHash-1-3 with both key words zero of the line's bytes and one byte 0xFF, in hex.
[[nodiscard]] std::string authorized_key_id(std::string_view line);

// "fingerprint<TAB>line" lines, at most the first 1000; lines that hold no key are left out.
// `in_use_blob` is the base64 key data of the key this connection logged in with, if known.
[[nodiscard]] std::vector<AuthorizedKey> parse_authorized_keys(std::string_view output,
                                                               std::string_view in_use_blob = {});

// The base64 public key data of a private key file: from the ".pub" file beside it, else from
// the OpenSSH private key format, which keeps the public key unencrypted. None for other formats.
[[nodiscard]] std::optional<std::string> public_key_blob(const std::string& private_key_path);

enum class KeyVerb { Add, Remove };
struct KeyChange {
  KeyVerb verb = KeyVerb::Add;
  std::string key;

  bool operator==(const KeyChange&) const = default;
};
[[nodiscard]] Result<KeyChange> check_authorized_key_action(const std::string& action,
                                                            const std::string& key);
// The command line that adds or removes the (quoted) key.
[[nodiscard]] std::string authorized_key_command_line(const KeyChange& change);

[[nodiscard]] Result<std::vector<AuthorizedKey>> get_authorized_keys(ServerCall& call);
[[nodiscard]] Result<> authorized_key_action(ServerCall& call, const KeyChange& change);

}  // namespace qm
