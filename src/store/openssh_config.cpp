#include "store/openssh_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "core/home.h"
#include "core/local_programs.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr auto kAnswerTime = std::chrono::seconds(4);

std::optional<std::uint16_t> read_port(std::string_view text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (error != std::errc() || stop != end || port == 0) return std::nullopt;
  return port;
}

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
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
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
      view.port = read_port(value).value_or(22);
    } else if (keyword == "identityfile") {
      view.identity_files.push_back(value);
    } else if (keyword == "proxyjump" && value != "none") {
      view.proxy_jump = value;
    }
  }
  if (!named) return std::nullopt;
  return view;
}

std::optional<OpensshAnswers> ask_openssh(const std::vector<OpensshQuery>& queries,
                                          const fs::path& home) {
  const auto ssh = find_program("ssh");
  if (!ssh) return std::nullopt;
  const auto configuration = configuration_arguments(home);
  std::vector<ProgramRun> runs;
  // First, what ssh lists with no configuration at all: its default identity files.
  runs.push_back(ProgramRun{{ssh->native(), "-G", "-F", "/dev/null", "--", "localhost"},
                            {{"HOME", home.native()}}});
  for (const auto& query : queries) runs.push_back(ssh_g(*ssh, configuration, query, home));

  const auto outputs = run_programs(runs, std::chrono::steady_clock::now() + kAnswerTime);
  OpensshAnswers answers;
  if (outputs[0].exited_with(0)) {
    if (auto bare = read_openssh_options(outputs[0].out)) {
      answers.default_identity_files = std::move(bare->identity_files);
    }
  }
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    answers.views.push_back(outputs[i].exited_with(0) ? read_openssh_options(outputs[i].out)
                                                      : std::nullopt);
  }
  return answers;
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
