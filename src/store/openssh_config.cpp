#include "store/openssh_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/home.h"
#include "core/local_programs.h"
#include "core/script_output.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr auto kAnswerTime = std::chrono::seconds(4);

// The arguments that make ssh read the configuration Quillmere reads: its own default file is
// the password database's home, which differs from $HOME only when someone pointed HOME
// elsewhere (as tests do); then the file is named, and the system-wide one is left out as `-F`
// leaves it out.
std::vector<std::string> configuration_arguments(const fs::path& home) {
  const auto account_home = account_home_directory();
  std::error_code error;
  if (account_home && fs::equivalent(*account_home, home, error)) return {};
  return {"-F", (home / ".ssh" / "config").native()};
}

ProgramRun ssh_g(const fs::path& ssh, const std::vector<std::string>& configuration,
                 const OpensshQuery& query, const fs::path& home) {
  ProgramRun run;
  run.argv = {ssh.native(), "-G"};
  run.argv.insert(run.argv.end(), configuration.begin(), configuration.end());
  if (query.username) run.argv.insert(run.argv.end(), {"-l", *query.username});
  if (query.port) run.argv.insert(run.argv.end(), {"-p", std::to_string(*query.port)});
  // After "--" a host that begins with "-" is still a host.
  run.argv.insert(run.argv.end(), {"--", query.host});
  run.environment = {{"HOME", home.native()}};
  return run;
}

std::string local_host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// IdentityFile's %-tokens that need no connection; the others stay as written.
std::string expand_tokens(std::string_view text, const OpensshView& view, std::string_view alias,
                          const fs::path& home) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char token = text[++i];
    switch (token) {
      case '%':
        out += '%';
        break;
      case 'd':
        out += home.native();
        break;
      case 'h':
        out += view.host;
        break;
      case 'r':
        out += view.username;
        break;
      case 'p':
        out += std::to_string(view.port);
        break;
      case 'n':
        out += alias;
        break;
      case 'u':
        out += local_user_name().value_or("");
        break;
      case 'i':
        out += std::to_string(::getuid());
        break;
      case 'l':
        out += local_host_name();
        break;
      case 'L': {
        const std::string name = local_host_name();
        out += name.substr(0, name.find('.'));
        break;
      }
      default:
        out += '%';
        out += token;
    }
  }
  return out;
}

std::string expand_tilde(const std::string& path, const fs::path& home) {
  if (path == "~") return home.native();
  if (path.starts_with("~/")) return (home / path.substr(2)).native();
  return path;
}

bool is_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<OpensshView> read_openssh_options(std::string_view text) {
  OpensshView view;
  bool named = false;
  for (const std::string_view line : split_lines(text)) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view keyword = line.substr(0, space);
    const std::string value(line.substr(space + 1));
    if (keyword == "hostname") {
      view.host = value;
      named = !value.empty();
    } else if (keyword == "user") {
      view.username = value;
    } else if (keyword == "port") {
      const auto port = parse_number<std::uint16_t>(value);
      view.port = port && *port != 0 ? *port : 22;
    } else if (keyword == "identityfile") {
      view.identity_files.push_back(value);
    } else if (keyword == "proxyjump" && value != "none") {
      view.proxy_jump = value;
    }
  }
  if (!named) return std::nullopt;
  return view;
}

OpensshClient::OpensshClient(fs::path ssh, fs::path home)
    : m_ssh(std::move(ssh)),
      m_home(std::move(home)),
      m_configuration(configuration_arguments(m_home)) {}

std::optional<OpensshClient> OpensshClient::find(const fs::path& home) {
  auto ssh = find_program("ssh");
  if (!ssh) return std::nullopt;
  return OpensshClient(std::move(*ssh), home);
}

std::vector<std::optional<OpensshView>> OpensshClient::ask(
    const std::vector<OpensshQuery>& queries) {
  std::vector<ProgramRun> runs;
  // What ssh lists with no configuration at all: its default identity files.
  const bool learn_defaults = !m_knows_defaults;
  if (learn_defaults) {
    runs.push_back(ProgramRun{{m_ssh.native(), "-G", "-F", "/dev/null", "--", "localhost"},
                              {{"HOME", m_home.native()}}});
  }
  for (const auto& query : queries) runs.push_back(ssh_g(m_ssh, m_configuration, query, m_home));

  const auto outputs = run_programs(runs, std::chrono::steady_clock::now() + kAnswerTime);
  auto output = outputs.begin();
  if (learn_defaults) {
    m_knows_defaults = true;
    if (output->exited_with(0)) {
      if (auto bare = read_openssh_options(output->out)) {
        m_default_identities = std::move(bare->identity_files);
      }
    }
    ++output;
  }
  std::vector<std::optional<OpensshView>> views;
  for (; output != outputs.end(); ++output) {
    views.push_back(output->exited_with(0) ? read_openssh_options(output->out) : std::nullopt);
  }
  return views;
}

std::optional<std::string> configured_key_path(
    const OpensshView& view, const std::vector<std::string>& default_identity_files,
    std::string_view alias, const fs::path& home) {
  if (view.identity_files.empty() || view.identity_files == default_identity_files) {
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const auto& file : view.identity_files) {
    paths.push_back(expand_tokens(expand_tilde(file, home), view, alias, home));
  }
  const auto present = std::ranges::find_if(paths, is_file);
  return present != paths.end() ? *present : paths.front();
}

}  // namespace qm
