#include "store/ssh_local.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "core/home.h"
#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "store/openssh_config.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Goes by prefix, so "id_rsa_work" gives "RSA", while "server.pem" falls through to the general
// label.
std::string_view key_kind(std::string_view name) {
  if (name.starts_with("id_ed25519")) return "Ed25519";
  if (name.starts_with("id_rsa")) return "RSA";
  if (name.starts_with("id_ecdsa")) return "ECDSA";
  return "Private key";
}

bool looks_like_private_key(std::string_view name) {
  // Public halves are refused first, since "id_rsa.pub" would otherwise pass the "id_" test below.
  if (name.ends_with(".pub")) return false;
  if (name == "config" || name == "known_hosts" || name == "authorized_keys") return false;
  return name.starts_with("id_") || name.ends_with(".pem") || name.ends_with(".key");
}

std::vector<SshKey> scan_keys(const fs::path& ssh_dir) {
  std::vector<SshKey> keys;
  std::error_code error;
  // The error_code overloads keep this from throwing: a missing folder skips the loop, and a
  // failure part-way ends it with the keys found so far.
  for (fs::directory_iterator it(ssh_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::string name = path.filename().native();
    // A name we cannot show as text cannot be offered to the page either.
    if (!is_valid_utf8(name)) name.clear();
    if (!looks_like_private_key(name)) continue;
    // lstat, so a link is seen as a link: following it could list a key from anywhere.
    struct stat info {};
    // The file may have vanished since the directory was read; it is then left out.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
    keys.push_back(SshKey{path.native(), name, std::string(key_kind(name)),
                          static_cast<std::uint64_t>(info.st_size)});
  }
  std::ranges::stable_sort(keys, {}, &SshKey::name);
  return keys;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  // Non-blocking so that a FIFO standing in for the config cannot hang the command.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    // A directory can be opened read-only but fails here, so it gives nullopt. An interrupted read
    // is simply repeated, and zero bytes mean the end of the file.
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Byte length of the UTF-8 character at pos, taken from its lead byte: 0xC3 gives 2, 0xE2 gives 3.
// pos must lie inside the text. The result is capped at the bytes left, so a character cut off at
// the end cannot push the caller past it.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - pos);
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t space_length = white_space_length(text, pos);
    const bool space = space_length > 0;
    const std::size_t length = space ? space_length : sequence_length(text, pos);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars takes no plus sign, so a single one is dropped. The whole text must then be digits
  // that fit 16 bits: "+22" gives 22, while "22x", "70000" and an empty text give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (error != std::errc() || stop != end) return std::nullopt;
  return port;
}

struct HostBlock {
  std::vector<std::string> patterns;
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::optional<std::uint16_t> port;
  std::optional<std::string> key_path;
  std::optional<std::string> proxy_jump;
};

void close_block(HostBlock& block, const fs::path& home, std::vector<SshConfigEntry>& entries) {
  std::optional<std::string> key_path = block.key_path;
  if (key_path && key_path->starts_with("~/")) key_path = (home / key_path->substr(2)).native();
  std::optional<std::string> proxy_jump = block.proxy_jump;
  if (proxy_jump && to_lower_ascii(*proxy_jump) == "none") proxy_jump.reset();
  for (const auto& pattern : block.patterns) {
    if (pattern.find_first_of("*?") != std::string::npos || pattern.starts_with('!')) continue;
    entries.push_back(
        SshConfigEntry{pattern, block.host, block.username, block.port, key_path, proxy_jump, {}});
  }
  block = HostBlock{};
}

// ssh stops following Include lines this deep, which also ends a file that includes itself; a
// file that includes itself several times would still branch out, so the files read are counted
// too.
constexpr int kMaxIncludeDepth = 16;
constexpr int kMaxIncludedFiles = 256;

class ConfigReader {
 public:
  ConfigReader(const fs::path& home, const IncludeReader& include)
      : m_home(home), m_include(include) {}

  // Reads one file's text. Lines before its first Host line belong to `outer`, the block the
  // Include line stood in (none at the top); its Host lines start blocks of its own, and once the
  // file ends, the lines after the Include belong to `outer` again, as ssh reads them.
  void read(std::string_view text, HostBlock& outer, int depth) {
    HostBlock own;
    bool has_own = false;
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
      std::size_t line_end = text.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = text.size();
      std::string_view line = text.substr(line_start, line_end - line_start);
      line_start = line_end + 1;

      if (line.ends_with('\r')) line.remove_suffix(1);
      if (const auto hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
      const std::string trimmed = trim(line);
      if (trimmed.empty()) continue;
      const auto words = split_at_white_space(trimmed);
      const std::string keyword = to_lower_ascii(words.front());
      HostBlock& block = has_own ? own : outer;
      if (keyword == "host") {
        if (has_own) close_block(own, m_home, m_entries);
        has_own = true;
        own.patterns.assign(words.begin() + 1, words.end());
      } else if (keyword == "include") {
        if (!m_include || depth + 1 >= kMaxIncludeDepth) continue;
        for (std::size_t i = 1; i < words.size(); ++i) {
          for (const auto& included : m_include(words[i])) {
            if (m_files_read++ >= kMaxIncludedFiles) break;
            read(included, block, depth + 1);
          }
        }
      } else {
        take_value(keyword, join_words(words, 1), block);
      }
    }
    if (has_own) close_block(own, m_home, m_entries);
  }

  std::vector<SshConfigEntry> entries() && { return std::move(m_entries); }

 private:
  static void take_value(const std::string& keyword, std::string value, HostBlock& block) {
    if (keyword == "hostname") {
      block.host = std::move(value);
    } else if (keyword == "user") {
      block.username = std::move(value);
    } else if (keyword == "port") {
      // A port we cannot read must not leave an earlier one in place.
      block.port = parse_port(value);
    } else if (keyword == "identityfile") {
      block.key_path = std::move(value);
    } else if (keyword == "proxyjump") {
      block.proxy_jump = std::move(value);
    }
  }

  const fs::path& m_home;
  const IncludeReader& m_include;
  int m_files_read = 0;
  std::vector<SshConfigEntry> m_entries;
};

// [user@]host[:port], the host in brackets when it is an IPv6 address.
std::optional<JumpSpec> parse_jump_hop(std::string_view hop) {
  JumpSpec spec{std::string(hop), {}, {}, {}};
  if (hop.starts_with("ssh://")) hop.remove_prefix(6);
  if (const auto at = hop.rfind('@'); at != std::string_view::npos) {
    if (at == 0) return std::nullopt;
    spec.username = std::string(hop.substr(0, at));
    hop.remove_prefix(at + 1);
  }
  std::string_view port;
  if (hop.starts_with('[')) {
    const auto close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = hop.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    hop = hop.substr(1, close - 1);
  } else if (const auto colon = hop.find(':'); colon != std::string_view::npos) {
    port = hop.substr(colon + 1);
    hop = hop.substr(0, colon);
    if (port.empty()) return std::nullopt;
  }
  if (hop.empty() || hop.find_first_of(" \t\r\n/") != std::string_view::npos) return std::nullopt;
  spec.host = std::string(hop);
  if (!port.empty()) {
    spec.port = parse_number<std::uint16_t>(port);
    if (!spec.port || *spec.port == 0) return std::nullopt;
  }
  return spec;
}

// Without ssh: a hop named after an alias takes that alias's values; the hop's own user and
// port come first, and ssh's defaults fill what is left.
SshJumpHost resolve_hop_as_written(const JumpSpec& spec,
                                   const std::vector<SshConfigEntry>& entries) {
  const auto alias = std::ranges::find(entries, spec.host, &SshConfigEntry::alias);
  const SshConfigEntry* entry = alias != entries.end() ? &*alias : nullptr;
  SshJumpHost hop;
  hop.spec = spec.spec;
  hop.name = spec.host;
  hop.host = entry && entry->host ? *entry->host : spec.host;
  hop.username = spec.username.value_or(entry && entry->username ? *entry->username
                                                                 : local_user_name().value_or(""));
  hop.port = spec.port.value_or(entry && entry->port ? *entry->port : 22);
  if (entry) hop.key_path = entry->key_path;
  return hop;
}

// Every alias and every hop as `ssh -G` sees them; where ssh is missing or refuses a name, the
// values as written stay.
void resolve_entries(std::vector<SshConfigEntry>& entries, const fs::path& home) {
  auto ssh = OpensshClient::find(home);
  if (ssh) {
    std::vector<OpensshQuery> aliases;
    for (const auto& entry : entries) aliases.push_back({entry.alias, {}, {}});
    const auto views = ssh->ask(aliases);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!views[i]) continue;
      auto& entry = entries[i];
      entry.host = views[i]->host;
      entry.username = views[i]->username;
      entry.port = views[i]->port;
      entry.key_path =
          configured_key_path(*views[i], ssh->default_identity_files(), entry.alias, home);
      entry.proxy_jump = views[i]->proxy_jump;
    }
  }

  // Each distinct hop is resolved once, however many entries jump through it.
  std::vector<std::vector<JumpSpec>> entry_hops;
  std::vector<JumpSpec> hops;
  for (const auto& entry : entries) {
    entry_hops.push_back(parse_proxy_jump(entry.proxy_jump.value_or("")));
    for (const auto& spec : entry_hops.back()) {
      if (std::ranges::find(hops, spec.spec, &JumpSpec::spec) == hops.end()) hops.push_back(spec);
    }
  }
  std::vector<SshJumpHost> resolved;
  for (const auto& spec : hops) resolved.push_back(resolve_hop_as_written(spec, entries));
  if (ssh && !hops.empty()) {
    std::vector<OpensshQuery> queries;
    for (const auto& spec : hops) queries.push_back({spec.host, spec.username, spec.port});
    const auto views = ssh->ask(queries);
    for (std::size_t i = 0; i < hops.size(); ++i) {
      if (!views[i]) continue;
      resolved[i].host = views[i]->host;
      resolved[i].username = views[i]->username;
      resolved[i].port = views[i]->port;
      resolved[i].key_path =
          configured_key_path(*views[i], ssh->default_identity_files(), hops[i].host, home);
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (const auto& spec : entry_hops[i]) {
      const auto at = std::ranges::find(hops, spec.spec, &JumpSpec::spec) - hops.begin();
      entries[i].jump_hosts.push_back(resolved[static_cast<std::size_t>(at)]);
    }
  }
}

}  // namespace

Json to_json(const SshKey& key) {
  Json out = Json::object();
  out["path"] = key.path;
  out["name"] = key.name;
  out["kind"] = key.kind;
  out["sizeBytes"] = key.size_bytes;
  return out;
}

Json to_json(const SshJumpHost& hop) {
  Json out = Json::object();
  out["spec"] = hop.spec;
  out["name"] = hop.name;
  out["host"] = hop.host;
  out["username"] = hop.username;
  out["port"] = hop.port;
  out["keyPath"] = optional_json(hop.key_path);
  return out;
}

Json to_json(const SshConfigEntry& entry) {
  Json out = Json::object();
  out["alias"] = entry.alias;
  out["host"] = optional_json(entry.host);
  out["username"] = optional_json(entry.username);
  out["port"] = optional_json(entry.port);
  out["keyPath"] = optional_json(entry.key_path);
  out["proxyJump"] = optional_json(entry.proxy_jump);
  Json hops = Json::array();
  for (const auto& hop : entry.jump_hosts) hops.push_back(to_json(hop));
  out["jumpHosts"] = std::move(hops);
  return out;
}

std::vector<SshConfigEntry> parse_ssh_config(std::string_view text, const fs::path& home,
                                             const IncludeReader& include) {
  ConfigReader reader(home, include);
  HostBlock top;
  reader.read(text, top, 0);
  auto entries = std::move(reader).entries();
  std::ranges::stable_sort(entries, {}, &SshConfigEntry::alias);
  return entries;
}

std::vector<std::string> read_included_files(std::string_view word, const fs::path& home) {
  std::string pattern(word);
  if (pattern == "~" || pattern.starts_with("~/")) {
    pattern = (home / pattern.substr(std::min<std::size_t>(2, pattern.size()))).native();
  } else if (!pattern.starts_with('/')) {
    pattern = (home / ".ssh" / pattern).native();
  }
  std::vector<std::string> texts;
  glob_t matches{};
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
      struct stat info {};
      if (::stat(matches.gl_pathv[i], &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (auto text = read_text_file(matches.gl_pathv[i]); text && is_valid_utf8(*text)) {
        texts.push_back(std::move(*text));
      }
    }
  }
  ::globfree(&matches);
  return texts;
}

std::vector<JumpSpec> parse_proxy_jump(std::string_view value) {
  std::vector<JumpSpec> hops;
  if (value.empty() || to_lower_ascii(value) == "none") return hops;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    auto hop = parse_jump_hop(value.substr(start, comma - start));
    if (!hop) return {};
    hops.push_back(std::move(*hop));
    if (comma == std::string_view::npos) return hops;
    start = comma + 1;
  }
}

LocalSsh discover_local_ssh() {
  const auto home = home_directory();
  if (!home) return {};
  return discover_local_ssh(*home);
}

LocalSsh discover_local_ssh(const fs::path& home) {
  const fs::path ssh_dir = home / ".ssh";
  LocalSsh found;
  found.keys = scan_keys(ssh_dir);
  if (auto text = read_text_file(ssh_dir / "config"); text && is_valid_utf8(*text)) {
    found.config_entries = parse_ssh_config(
        *text, home, [&](std::string_view word) { return read_included_files(word, home); });
    if (!found.config_entries.empty()) resolve_entries(found.config_entries, home);
  }
  return found;
}

}  // namespace qm
