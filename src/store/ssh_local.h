// What the user's own SSH set-up offers when filling in a server profile: the private keys lying in
// ~/.ssh and the hosts named in ~/.ssh/config.
//
//   LocalSsh found = discover_local_ssh();   // both lists, ready for to_json
//
// Nothing here fails: a folder or file that cannot be read only means fewer items. Key files are
// listed by name and never opened, so discovery cannot leak key material.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"

namespace qm {

// A file in ~/.ssh that looks like a private key. `kind` is a guess from the file name:
// "Ed25519", "RSA", "ECDSA" or "Private key".
struct SshKey {
  std::string path;
  std::string name;
  std::string kind;
  std::uint64_t size_bytes = 0;
};
Json to_json(const SshKey& key);

// One concrete alias of a `Host` block in ~/.ssh/config, with the block's values as written
// (only a leading "~/" of the identity file is expanded).
struct SshConfigEntry {
  std::string alias;
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::optional<std::uint16_t> port;
  std::optional<std::string> key_path;
};
Json to_json(const SshConfigEntry& entry);

struct LocalSsh {
  std::vector<SshKey> keys;                    // by name, byte order
  std::vector<SshConfigEntry> config_entries;  // by alias, byte order
};

// Looks in the home folder: $HOME, else the password database. No home folder, no items.
[[nodiscard]] LocalSsh discover_local_ssh();
[[nodiscard]] LocalSsh discover_local_ssh(const std::filesystem::path& home);

// Reads the few keywords a profile needs (Host, HostName, User, Port, IdentityFile); everything
// else, Match and Include among it, is ignored. Wildcard and negated host patterns are left out
// because they name no single server.
[[nodiscard]] std::vector<SshConfigEntry> parse_ssh_config(std::string_view text,
                                                           const std::filesystem::path& home);

}  // namespace qm
