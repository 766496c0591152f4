#include "ssh/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace qm {
namespace {

// ssh copies each pattern of a list into a 1,024-byte buffer and gives up on the whole list
// when one does not fit.
constexpr std::size_t kPatternLimit = 1023;
constexpr std::size_t kSha1Length = 20;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  return at;
}

std::size_t token_end(std::string_view line, std::size_t at) {
  while (at < line.size() && !is_blank(line[at])) ++at;
  return at;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 as ssh decodes it: whitespace anywhere is ignored, the text must end on a whole group
// (padded where short), nothing but whitespace may follow the padding, and the unused bits of
// the last group must be zero.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int group = 0;  // characters of the current group of four
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (is_space(c)) continue;
    if (c == '=') break;
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++group == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      group = 0;
    }
  }
  if (at == text.size()) {
    if (group != 0) return std::nullopt;
    return out;
  }
  // Padding: two characters of a group need "==", three need "=".
  if (group < 2) return std::nullopt;
  std::size_t pads_needed = group == 2 ? 2 : 1;
  for (; at < text.size() && pads_needed > 0; ++at) {
    if (is_space(text[at])) continue;
    if (text[at] != '=') return std::nullopt;
    --pads_needed;
  }
  if (pads_needed > 0) return std::nullopt;
  for (; at < text.size(); ++at) {
    if (!is_space(text[at])) return std::nullopt;
  }
  if (group == 2) {
    if ((bits & 0xF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else {
    if ((bits & 0x3) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

// `*` and `?` over the whole of `text`; the star backtracks to its last position only.
bool glob_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The patterns of a list as ssh walks them: split at commas, a leading '!' negating one.
struct Pattern {
  bool negated = false;
  std::string_view text;
};

std::vector<std::string_view> split_commas(std::string_view list) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

Pattern pattern_of(std::string_view part) {
  if (!part.empty() && part.front() == '!') return {true, part.substr(1)};
  return {false, part};
}

// ssh's "|1|" + base64(salt) + "|" + base64(HMAC-SHA1(salt, name)) for the salt of `field`;
// nothing when the field holds no 20-byte salt.
std::optional<std::string> hashed_name(std::string_view field, std::string_view name) {
  constexpr std::string_view kMagic = "|1|";
  if (!field.starts_with(kMagic)) return std::nullopt;
  const std::size_t bar = field.find('|', kMagic.size());
  if (bar == std::string_view::npos) return std::nullopt;
  const auto salt = decode_base64(field.substr(kMagic.size(), bar - kMagic.size()));
  if (!salt || salt->size() != kSha1Length) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data(),
            &digest_length)) {
    return std::nullopt;
  }
  return std::string(kMagic) + encode_base64(*salt) + "|" +
         encode_base64(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest_length));
}

// The key families ssh knows by the type word of a line, with the word a blob must open with.
// Short names ("ED25519") and RSA's signature names stand for the plain key type; ECDSA needs
// its full name because the curve is part of it.
std::optional<std::string_view> blob_type_for(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kExact{{
      {"ssh-ed25519", "ssh-ed25519"},
      {"ssh-rsa", "ssh-rsa"},
      {"rsa-sha2-256", "ssh-rsa"},
      {"rsa-sha2-512", "ssh-rsa"},
      {"ssh-dss", "ssh-dss"},
      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
      {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519@openssh.com"},
      {"ssh-ed448", "ssh-ed448"},
  }};
  for (const auto& [name, blob] : kExact) {
    if (word == name) return blob;
  }
  const std::string shortname = lowered(word);
  if (shortname == "ed25519") return "ssh-ed25519";
  if (shortname == "rsa") return "ssh-rsa";
  if (shortname == "dsa") return "ssh-dss";
  if (shortname == "ed25519-sk") return "sk-ssh-ed25519@openssh.com";
  // Certificates are keys too as far as the file goes; they never equal a plain host key.
  if (word.ends_with("-cert-v01@openssh.com")) return word;
  return std::nullopt;
}

// An SSH wire string at `at`, advancing past it.
std::optional<std::string_view> wire_string(std::string_view blob, std::size_t& at) {
  if (blob.size() - at < 4) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data() + at);
  const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  at += 4;
  if (blob.size() - at < length) return std::nullopt;
  const std::string_view value = blob.substr(at, length);
  at += length;
  return value;
}

// Whether the blob is a public key of the type the line names, with the fields that type has
// and nothing after them.
bool blob_fits(std::string_view blob, std::string_view expected_type) {
  std::size_t at = 0;
  const auto type = wire_string(blob, at);
  if (!type || *type != expected_type) return false;
  auto fields = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const auto field = wire_string(blob, at);
      if (!field || field->empty()) return false;
    }
    return at == blob.size();
  };
  if (expected_type == "ssh-ed25519") {
    const auto key = wire_string(blob, at);
    return key && key->size() == 32 && at == blob.size();
  }
  if (expected_type == "ssh-rsa") return fields(2);
  if (expected_type == "ssh-dss") return fields(4);
  if (expected_type.starts_with("ecdsa-sha2-")) {
    const auto curve = wire_string(blob, at);
    return curve && *curve == expected_type.substr(11) && fields(1);
  }
  // Security keys and certificates carry more than is worth checking here.
  return blob.size() > at;
}

// The line's host field, marker and key, when ssh would use the line at all.
struct ParsedLine {
  KnownHostMarker marker = KnownHostMarker::None;
  std::size_t hosts_start = 0;  // offsets within the line
  std::size_t hosts_end = 0;
  std::size_t key_start = 0;  // the key type word and what follows it
};

// Leading blanks, comments, blank lines and bad markers: ssh skips those before looking at the
// hosts. The line must not hold its line break.
std::optional<ParsedLine> parse_head(std::string_view line) {
  ParsedLine parsed;
  std::size_t at = skip_blanks(line, 0);
  if (at == line.size() || line[at] == '#') return std::nullopt;
  // One marker at most; a marker word is any beginning of the two ssh knows, as ssh reads it.
  while (line[at] == '@') {
    if (parsed.marker != KnownHostMarker::None) return std::nullopt;
    const std::size_t end = token_end(line, at);
    if (end == line.size()) return std::nullopt;
    const std::string_view word = line.substr(at, end - at);
    if (std::string_view("@cert-authority").starts_with(word)) {
      parsed.marker = KnownHostMarker::CertAuthority;
    } else if (std::string_view("@revoked").starts_with(word)) {
      parsed.marker = KnownHostMarker::Revoked;
    } else {
      return std::nullopt;
    }
    at = skip_blanks(line, end);
    if (at == line.size()) return std::nullopt;
  }
  parsed.hosts_start = at;
  parsed.hosts_end = token_end(line, at);
  parsed.key_start = skip_blanks(line, parsed.hosts_end);
  return parsed;
}

// The decoded key of a line whose host matched: "type base64 [comment]".
std::optional<std::string> parse_key(std::string_view line, std::size_t at) {
  if (at == line.size() || line[at] == '#') return std::nullopt;
  const std::size_t type_end = token_end(line, at);
  if (type_end == line.size()) return std::nullopt;
  const auto expected = blob_type_for(line.substr(at, type_end - at));
  if (!expected) return std::nullopt;
  const std::size_t blob_start = skip_blanks(line, type_end);
  if (blob_start == line.size()) return std::nullopt;
  const std::size_t blob_end = token_end(line, blob_start);
  auto blob = decode_base64(line.substr(blob_start, blob_end - blob_start));
  if (!blob || !blob_fits(*blob, *expected)) return std::nullopt;
  return blob;
}

template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    // ssh reads lines as C strings: a NUL ends the line early.
    std::string_view line = text.substr(start, end - start);
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
      line = line.substr(0, nul);
    }
    visit(line, start, next);
    start = next;
  }
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string encoded((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

bool host_patterns_match(std::string_view patterns, std::string_view name) {
  const std::string host = lowered(name);
  bool positive = false;
  std::size_t consumed = 0;
  for (const std::string_view part : split_commas(patterns)) {
    // ssh stops at the end of the text: a trailing comma adds no empty pattern.
    if (consumed >= patterns.size() && part.empty()) break;
    consumed += part.size() + 1;
    const Pattern pattern = pattern_of(part);
    if (pattern.text.size() >= kPatternLimit) return false;
    if (glob_match(host, lowered(pattern.text))) {
      if (pattern.negated) return false;
      positive = true;
    }
  }
  return positive;
}

bool host_field_matches(std::string_view field, std::string_view name) {
  if (!field.empty() && field.front() == '|') {
    const auto expected = hashed_name(field, lowered(name));
    return expected && *expected == field;
  }
  return host_patterns_match(field, name);
}

std::vector<KnownHostEntry> known_host_entries(std::string_view text, std::string_view name) {
  std::vector<KnownHostEntry> entries;
  for_each_line(text, [&](std::string_view line, std::size_t start, std::size_t) {
    const auto parsed = parse_head(line);
    if (!parsed) return;
    const std::string_view field =
        line.substr(parsed->hosts_start, parsed->hosts_end - parsed->hosts_start);
    if (!host_field_matches(field, name)) return;
    auto blob = parse_key(line, parsed->key_start);
    if (!blob) return;
    KnownHostEntry entry;
    entry.marker = parsed->marker;
    entry.hashed = field.front() == '|';
    entry.key_blob = std::move(*blob);
    entry.line_start = start;
    entry.line_end = start + line.size();
    entry.hosts_start = start + parsed->hosts_start;
    entry.hosts_end = start + parsed->hosts_end;
    entries.push_back(std::move(entry));
  });
  return entries;
}

KnownHostCheck check_known_hosts(std::string_view text, std::string_view name,
                                 std::string_view key_blob) {
  KnownHostCheck check;
  bool trusted = false;
  bool revoked = false;
  for (const KnownHostEntry& entry : known_host_entries(text, name)) {
    switch (entry.marker) {
      case KnownHostMarker::None:
        check.recorded_keys.push_back(entry.key_blob);
        if (entry.key_blob == key_blob) trusted = true;
        break;
      case KnownHostMarker::Revoked:
        if (entry.key_blob == key_blob) revoked = true;
        break;
      case KnownHostMarker::CertAuthority:
        break;
    }
  }
  if (revoked) {
    check.verdict = KnownHostVerdict::Revoked;
  } else if (trusted) {
    check.verdict = KnownHostVerdict::Trusted;
  } else if (!check.recorded_keys.empty()) {
    check.verdict = KnownHostVerdict::Changed;
  } else {
    check.verdict = KnownHostVerdict::Unknown;
  }
  return check;
}

bool is_plain_host_name(std::string_view name) {
  if (name.empty() || name.size() >= kPatternLimit - 1) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '*' || c == '?' || c == '!' || c == ',' || c == '|' || c == '#' || c == '@' ||
           is_space(c) || c == '\0';
  });
}

std::string remove_known_host(std::string_view text, std::string_view name) {
  const std::string host = lowered(name);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this offset is already in `out`
  for (const KnownHostEntry& entry : known_host_entries(text, name)) {
    if (entry.marker != KnownHostMarker::None) continue;
    out.append(text.substr(copied, entry.line_start - copied));
    const std::size_t line_next =
        entry.line_end < text.size() ? text.find('\n', entry.line_end) : std::string_view::npos;
    const std::size_t after = line_next == std::string_view::npos ? text.size() : line_next + 1;
    copied = after;
    if (entry.hashed) continue;

    const std::string_view field =
        text.substr(entry.hosts_start, entry.hosts_end - entry.hosts_start);
    std::string kept;
    bool has_positive = false;
    bool first = true;
    for (const std::string_view part : split_commas(field)) {
      const Pattern pattern = pattern_of(part);
      if (!pattern.negated && lowered(pattern.text) == host) continue;
      if (!pattern.negated && !pattern.text.empty()) has_positive = true;
      if (!first) kept.push_back(',');
      kept.append(part);
      first = false;
    }
    // Only negations (or nothing) left: the line names no host any more.
    if (!has_positive) continue;
    if (host_patterns_match(kept, name)) {
      kept.append(",!");
      kept.append(name);
    }
    out.append(text.substr(entry.line_start, entry.hosts_start - entry.line_start));
    out.append(kept);
    out.append(text.substr(entry.hosts_end, after - entry.hosts_end));
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qm
