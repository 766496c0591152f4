// What OpenSSH's own client makes of the user's configuration for a host: `ssh -G HOST` prints
// every option as `ssh HOST` would use it, after Include, Match, wildcards and defaults.
//
//   auto ssh = OpensshClient::find(home);    // nullopt: no ssh on this computer
//   auto views = ssh->ask({{"web"}, {"jump", "ops", 2200}});
//   if (views[0]) use(views[0]->host);
//
// ssh reads the configuration at `home`/.ssh/config, and expands "~" to `home`, as it would for
// the user who runs Quillmere. Programs run without a shell; a host that ssh refuses, or an
// answer that takes longer than a few seconds (a `Match exec` that hangs), leaves that view empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct OpensshQuery {
  std::string host;
  std::optional<std::string> username;  // as `-l`: before the configuration's User
  std::optional<std::uint16_t> port;    // as `-p`: before the configuration's Port
};

struct OpensshView {
  std::string host;
  std::string username;
  std::uint16_t port = 22;
  std::vector<std::string> identity_files;  // as ssh prints them: "~" and %-tokens unexpanded
  std::optional<std::string> proxy_jump;
};

class OpensshClient {
 public:
  // nullopt when ssh is not installed.
  [[nodiscard]] static std::optional<OpensshClient> find(const std::filesystem::path& home);

  // One view per query. The first call also learns, in the same batch of programs, which
  // identity files ssh tries when the configuration names none.
  [[nodiscard]] std::vector<std::optional<OpensshView>> ask(
      const std::vector<OpensshQuery>& queries);
  const std::vector<std::string>& default_identity_files() const { return m_default_identities; }

 private:
  OpensshClient(std::filesystem::path ssh, std::filesystem::path home);

  std::filesystem::path m_ssh;
  std::filesystem::path m_home;
  std::vector<std::string> m_configuration;  // the arguments that name the configuration file
  bool m_knows_defaults = false;
  std::vector<std::string> m_default_identities;
};

// One `ssh -G` output; nullopt when it names no host.
[[nodiscard]] std::optional<OpensshView> read_openssh_options(std::string_view text);

// The key file a view's configuration names: nothing when its identity files are ssh's defaults;
// else, with "~" and the %-tokens ssh knows for IdentityFile expanded, the first that exists as a
// file, or the first when none does.
[[nodiscard]] std::optional<std::string> configured_key_path(
    const OpensshView& view, const std::vector<std::string>& default_identity_files,
    std::string_view alias, const std::filesystem::path& home);

}  // namespace qm
