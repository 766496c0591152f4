/*
 * Collects SSH key files and config aliases from a home folder's .ssh directory and turns them
 * into JSON. Discovery lists the key files by name and metadata, then reads the config as text and
 * passes it to the parser. The parser gathers values line by line into one open HostBlock, and
 * close_block turns that block into entries when the next Host line or the end of the text
 * arrives. Unreadable input shortens the lists instead of raising an error.
 */
#include "store/ssh_local.h"

#include <fcntl.h>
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
#include "core/text.h"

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
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // start holds the beginning of the current word, or npos between words. For "Host  a b" it is
  // set at 0, cleared at the first space, set again at 6 and at 8, giving "Host", "a" and "b". The
  // words are views, so the text must outlive them.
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

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The Host block being read: its patterns and the values seen since its Host line.
struct HostBlock {
  std::vector<std::string> patterns;
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::optional<std::uint16_t> port;
  std::optional<std::string> key_path;
};

void close_block(HostBlock& block, const fs::path& home, std::vector<SshConfigEntry>& entries) {
  std::optional<std::string> key_path = block.key_path;
  // Both characters of "~/" are cut, because joining a path that starts with a slash would replace
  // home. With home /home/u, "~/.ssh/k" becomes "/home/u/.ssh/k".
  if (key_path && key_path->starts_with("~/")) key_path = (home / key_path->substr(2)).native();
  // A block with several plain patterns yields one entry for each, all with the same values.
  // Before the first Host line there are no patterns, so values found there produce nothing.
  for (const auto& pattern : block.patterns) {
    if (pattern.find_first_of("*?") != std::string::npos || pattern.starts_with('!')) continue;
    entries.push_back(SshConfigEntry{pattern, block.host, block.username, block.port, key_path});
  }
  // The values must not carry over into the next block. The patterns can stay, because the caller
  // either assigns new ones or is finished.
  block.host.reset();
  block.username.reset();
  block.port.reset();
  block.key_path.reset();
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

Json to_json(const SshConfigEntry& entry) {
  Json out = Json::object();
  out["alias"] = entry.alias;
  out["host"] = optional_json(entry.host);
  out["username"] = optional_json(entry.username);
  out["port"] = optional_json(entry.port);
  out["keyPath"] = optional_json(entry.key_path);
  return out;
}

std::vector<SshConfigEntry> parse_ssh_config(std::string_view text, const fs::path& home) {
  std::vector<SshConfigEntry> entries;
  HostBlock block;
  std::size_t line_start = 0;
  // The comparison includes text.size() so that a last line without a newline is handled;
  // line_start then becomes size + 1 and the loop ends. An empty text gives one blank line, which
  // is skipped.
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
    // The words point into trimmed, which therefore has to be a named string that lives through
    // this iteration.
    const auto words = split_words(trimmed);
    const std::string keyword = ascii_lower(words.front());
    std::string value;
    // The words after the keyword are joined again with single spaces, so a value containing a
    // space stays one value.
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (i > 1) value += ' ';
      value += words[i];
    }

    if (keyword == "host") {
      close_block(block, home, entries);
      block.patterns.assign(words.begin() + 1, words.end());
    } else if (keyword == "hostname") {
      block.host = std::move(value);
    } else if (keyword == "user") {
      block.username = std::move(value);
    } else if (keyword == "port") {
      // A port we cannot read must not leave an earlier one in place.
      block.port = parse_port(value);
    } else if (keyword == "identityfile") {
      block.key_path = std::move(value);
    }
  }
  // No Host line follows the last block, so it is closed here. The sort is stable, which leaves
  // entries with the same alias in file order.
  close_block(block, home, entries);
  std::ranges::stable_sort(entries, {}, &SshConfigEntry::alias);
  return entries;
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
  // A config that is missing, unreadable or not valid UTF-8 leaves config_entries empty; the keys
  // found above are still returned.
  if (auto text = read_text_file(ssh_dir / "config"); text && is_valid_utf8(*text)) {
    found.config_entries = parse_ssh_config(*text, home);
  }
  return found;
}

}  // namespace qm
