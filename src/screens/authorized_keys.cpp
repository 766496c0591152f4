#include "screens/authorized_keys.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/home.h"
#include "core/json.h"
#include "core/script_output.h"
#include "core/secret.h"
#include "core/text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// A final line without a line feed is still read (`|| [ -n "$line" ]`), and a line ssh-keygen
// cannot read is left out without becoming the loop's exit status.
constexpr std::string_view kListLine =
    "if ! command -v ssh-keygen >/dev/null 2>&1; then echo 'SSH key inspection requires "
    "ssh-keygen, which is not installed on this server' >&2; exit 69; fi; test ! -f "
    "~/.ssh/authorized_keys || while IFS= read -r line || [ -n \"$line\" ]; do case \"$line\" in "
    "''|'#'*) continue;; esac; fingerprint=$(printf '%s\\n' \"$line\" | ssh-keygen -lf - "
    "2>/dev/null | awk '{print $2}'); if [ -n \"$fingerprint\" ]; then printf '%s\\t%s\\n' "
    "\"$fingerprint\" \"$line\"; fi; done < ~/.ssh/authorized_keys";

// --- SipHash-1-3 ---

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t siphash13(std::string_view bytes) {
  SipState state;  // both key words are zero, so the constants stand as they are
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      word |= std::uint64_t{static_cast<unsigned char>(bytes[i + b])} << (8 * b);
    }
    state.absorb(word);
  }
  std::uint64_t last = std::uint64_t{bytes.size() & 0xff} << 56;
  for (std::size_t b = 0; whole + b < bytes.size(); ++b) {
    last |= std::uint64_t{static_cast<unsigned char>(bytes[whole + b])} << (8 * b);
  }
  state.absorb(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

// Words separated by blanks outside double quotes: an option such as command="ssh-add -l" stays
// one word and cannot pass for the key type.
std::vector<std::string_view> key_line_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const bool end = i == line.size();
    const char c = end ? ' ' : line[i];
    if (!end && quoted && c == '\\' && i + 1 < line.size()) {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    const bool blank = !quoted && (c == ' ' || c == '\t');
    if (blank || end) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  return words;
}

bool is_key_type(std::string_view word) {
  return word.starts_with("ssh-") || word.starts_with("ecdsa-") || word.starts_with("sk-");
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The base64 text between the armour lines of an OpenSSH private key, decoded.
std::optional<std::string> openssh_key_bytes(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const auto begin = text.find(kBegin);
  const auto end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::nullopt;
  }
  std::string base64;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
  }
  if (base64.empty() || base64.size() % 4 != 0) return std::nullopt;
  std::string bytes(base64.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(base64.data()),
                                     static_cast<int>(base64.size()));
  if (length < 0) return std::nullopt;
  const std::size_t padding = base64.ends_with("==") ? 2 : base64.ends_with('=') ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// Reads SSH wire-format fields: a 32-bit big-endian length and that many bytes.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : m_bytes(bytes) {}
  std::optional<std::uint32_t> u32() {
    if (m_bytes.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(m_bytes[i]);
    m_bytes.remove_prefix(4);
    return value;
  }
  std::optional<std::string_view> string() {
    const auto length = u32();
    if (!length || *length > m_bytes.size()) return std::nullopt;
    const auto value = m_bytes.substr(0, *length);
    m_bytes.remove_prefix(*length);
    return value;
  }

 private:
  std::string_view m_bytes;
};

std::string base64_encode(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// "openssh-key-v1\0", cipher, KDF, KDF options, the number of keys, then the first public key.
std::optional<std::string> openssh_public_blob(std::string_view key_file) {
  auto bytes = openssh_key_bytes(key_file);
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!bytes) return std::nullopt;
  std::optional<std::string> public_blob;
  if (bytes->starts_with(kMagic)) {
    WireReader reader(std::string_view(*bytes).substr(kMagic.size()));
    const bool header = reader.string() && reader.string() && reader.string();
    const auto count = reader.u32();
    const auto blob = reader.string();
    if (header && count && *count >= 1 && blob && !blob->empty())
      public_blob = base64_encode(*blob);
  }
  wipe(*bytes);  // an unencrypted key's private half is in there too
  return public_blob;
}

std::filesystem::path expand_home(const std::string& path) {
  if (path.starts_with("~/")) {
    if (auto home = home_directory()) return *home / path.substr(2);
  }
  return path;
}

}  // namespace

std::string authorized_key_id(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\xff');
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx",
                static_cast<unsigned long long>(siphash13(bytes)));
  return hex.data();
}

std::vector<AuthorizedKey> parse_authorized_keys(std::string_view output,
                                                 std::string_view in_use_blob) {
  std::vector<AuthorizedKey> keys;
  const auto lines = split_lines(output);
  for (std::size_t i = 0; i < lines.size() && i < kMaxAuthorizedKeyLines; ++i) {
    const auto split = split_key_value(lines[i]);
    if (!split) continue;
    const std::string_view line = split->second;
    const auto words = key_line_words(line);
    const auto type = std::ranges::find_if(words, is_key_type);
    if (type == words.end() || type + 1 == words.end()) continue;
    AuthorizedKey key;
    key.id = authorized_key_id(line);
    key.kind = std::string(*type);
    key.fingerprint = std::string(split->first);
    for (auto word = type + 2; word < words.end(); ++word) {
      if (!key.comment.empty()) key.comment += ' ';
      key.comment += *word;
    }
    key.key = std::string(line);
    key.in_use = !in_use_blob.empty() && *(type + 1) == in_use_blob;
    keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<std::string> public_key_blob(const std::string& private_key_path) {
  const std::filesystem::path path = expand_home(private_key_path);
  if (auto public_file = read_small_file(path.string() + ".pub")) {
    const auto words = split_words(*public_file);
    if (words.size() >= 2 && is_key_type(words[0])) return std::string(words[1]);
  }
  if (auto private_file = read_small_file(path)) {
    auto blob = openssh_public_blob(*private_file);
    wipe(*private_file);
    return blob;
  }
  return std::nullopt;
}

Json to_json(const AuthorizedKey& k) {
  Json json = Json::object();
  json["id"] = k.id;
  json["kind"] = k.kind;
  json["fingerprint"] = k.fingerprint;
  json["comment"] = k.comment;
  json["key"] = k.key;
  json["inUse"] = k.in_use;
  return json;
}

Result<KeyChange> check_authorized_key_action(const std::string& action, const std::string& key) {
  const bool known = action == "add" || action == "remove";
  if (!known || key.size() > kMaxAuthorizedKeyBytes ||
      key.find_first_of("\r\n") != std::string::npos) {
    return fail("Invalid SSH key action");
  }
  if (action == "add" && key.find("ssh-") == std::string::npos &&
      key.find("ecdsa-") == std::string::npos && key.find("sk-") == std::string::npos) {
    return fail("Enter a valid OpenSSH public key");
  }
  return KeyChange{action == "add" ? KeyVerb::Add : KeyVerb::Remove, key};
}

std::string authorized_key_command_line(const KeyChange& change) {
  const std::string key = shell_quote(change.key);
  if (change.verb == KeyVerb::Add) {
    // A file whose last line lacks its line feed gets one first: appending straight after it
    // would fuse two keys into one broken line.
    return fmt::format(
        "umask 077; mkdir -p ~/.ssh; touch ~/.ssh/authorized_keys; grep -Fqx -- {0} "
        "~/.ssh/authorized_keys || {{ if [ -s ~/.ssh/authorized_keys ] && [ -n \"$(tail -c 1 "
        "~/.ssh/authorized_keys)\" ]; then printf '\\n' >> ~/.ssh/authorized_keys; fi; printf "
        "'%s\\n' {0} >> ~/.ssh/authorized_keys; }}",
        key);
  }
  // The file is rewritten in place (inode, owner and mode stay) from a copy beside it, and only
  // once the copy is known to be whole: grep finished without error and the copy holds every
  // line that was to stay.
  return fmt::format(
      "f=~/.ssh/authorized_keys; test ! -f \"$f\" || {{ tmp=$(mktemp \"$f.XXXXXX\") || exit 1; "
      "grep -Fvx -- {0} \"$f\" > \"$tmp\"; status=$?; if [ \"$status\" -gt 1 ] || [ \"$(grep "
      "-Fvxc -- {0} \"$f\")\" -ne \"$(wc -l < \"$tmp\")\" ]; then rm -f \"$tmp\"; echo 'Could "
      "not write a complete copy of ~/.ssh/authorized_keys, so it was left unchanged' >&2; exit "
      "1; fi; if ! cat \"$tmp\" > \"$f\"; then echo \"Could not rewrite ~/.ssh/authorized_keys; "
      "its new content is in $tmp\" >&2; exit 1; fi; rm -f \"$tmp\"; }}",
      key);
}

Result<std::vector<AuthorizedKey>> get_authorized_keys(ServerCall& call) {
  const auto output = TRY(call.run_checked(kListLine));
  std::optional<std::string> in_use;
  const ServerProfile& profile = call.profile();
  if (profile.auth_method == AuthMethod::PrivateKey && profile.key_path) {
    in_use = public_key_blob(*profile.key_path);
  }
  return parse_authorized_keys(output.stdout_text, in_use.value_or(""));
}

Result<> authorized_key_action(ServerCall& call, const KeyChange& change) {
  TRY(call.run_checked(authorized_key_command_line(change)));
  return {};
}

}  // namespace qm
