// What the user's own SSH set-up offers when filling in a server profile: the private keys lying in
// ~/.ssh and the hosts named in ~/.ssh/config.
//
//   LocalSsh found = discover_local_ssh();   // both lists, ready for to_json
//
// The configuration is read for its Host aliases, through every Include. Each alias is then
// resolved by OpenSSH's own `ssh -G` where ssh is installed, so Match blocks, `Host *` defaults
// and everything else apply exactly as they do for `ssh ALIAS`; without ssh, the values written
// in the alias's own blocks are taken as they stand. The hops of a ProxyJump are resolved the same
// way, so the server form can find or make the bastion profiles they stand for.
//
// Nothing here fails: a folder or file that cannot be read only means fewer items. Key files are
// listed by name and never opened, so discovery cannot leak key material.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// One hop of a ProxyJump, as written (`spec`: "[user@]host[:port]", `name`: its host part) and as
// ssh would reach it: the host's own configuration applied, the user and port of the hop itself
// before it, else the local user and port 22.
struct SshJumpHost {
  std::string spec;
  std::string name;
  std::string host;
  std::string username;
  std::uint16_t port = 22;
  std::optional<std::string> key_path;
};
Json to_json(const SshJumpHost& hop);

// One concrete alias of a `Host` block in ~/.ssh/config. Resolved by ssh, every value is the one
// ssh would use (the key path only when the configuration names one); read without ssh, the
// values are those written in the alias's blocks (only a leading "~/" of the identity file is
// expanded) and unset where none is written.
struct SshConfigEntry {
  std::string alias;
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::optional<std::uint16_t> port;
  std::optional<std::string> key_path;
  std::optional<std::string> proxy_jump;  // as written; unset for none
  std::vector<SshJumpHost> jump_hosts;    // its hops, the first one reached first
};
Json to_json(const SshConfigEntry& entry);

struct LocalSsh {
  std::vector<SshKey> keys;                    // by name, byte order
  std::vector<SshConfigEntry> config_entries;  // by alias, byte order
};

// Looks in the home folder: $HOME, else the password database. No home folder, no items.
[[nodiscard]] LocalSsh discover_local_ssh();
[[nodiscard]] LocalSsh discover_local_ssh(const std::filesystem::path& home);

// The texts of the files one word of an Include line names, in the order ssh reads them.
using IncludeReader = std::function<std::vector<std::string>(std::string_view word)>;

// Reads the few keywords a profile needs (Host, HostName, User, Port, IdentityFile, ProxyJump) and
// follows Include lines through `include` (none without it). Everything else, Match among it, is
// ignored. Wildcard and negated host patterns are left out because they name no single server.
[[nodiscard]] std::vector<SshConfigEntry> parse_ssh_config(std::string_view text,
                                                           const std::filesystem::path& home,
                                                           const IncludeReader& include = {});

// An Include word as ssh reads it in a user's configuration: "~" is the home folder, a relative
// path lies in ~/.ssh, and globs match files in name order. Files that are missing, not regular
// or not UTF-8 text are left out.
[[nodiscard]] std::vector<std::string> read_included_files(std::string_view word,
                                                           const std::filesystem::path& home);

// The hops of a ProxyJump value ("[ssh://][user@]host[:port]" separated by commas; IPv6 hosts in
// brackets), with the hop's own user and port where it names them. Empty for "none" and for a
// value ssh would refuse.
struct JumpSpec {
  std::string spec;
  std::string host;
  std::optional<std::string> username;
  std::optional<std::uint16_t> port;
};
[[nodiscard]] std::vector<JumpSpec> parse_proxy_jump(std::string_view value);

}  // namespace qm
