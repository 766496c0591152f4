// Reading and editing an OpenSSH known_hosts file the way ssh itself reads it, so the program
// trusts exactly the keys the user's own `ssh` trusts.
//
//   const auto check = check_known_hosts(text, "[web.example]:2222", key_blob);
//   if (check.verdict == KnownHostVerdict::Trusted) ...
//   std::string edited = remove_known_host(text, "[web.example]:2222");
//
// What is understood: several comma-separated patterns per line with `*`, `?` and `!` negation,
// hashed names ("|1|salt|hash", as `ssh-keygen -H` writes them), "[host]:port" names, the
// `@cert-authority` and `@revoked` markers, comments and blank lines. A line ssh would skip
// (truncated, a key that does not decode, an unknown marker, a CR line end where a field should
// be) is skipped here too instead of spoiling the whole file. Names are compared case-blind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class KnownHostMarker { None, CertAuthority, Revoked };

// One usable line of the file that concerns the name it was looked up for.
struct KnownHostEntry {
  KnownHostMarker marker = KnownHostMarker::None;
  bool hashed = false;
  std::string key_blob;  // the decoded key
  // Offsets into the file's text: the line (without its line break) and its host field.
  std::size_t line_start = 0;
  std::size_t line_end = 0;
  std::size_t hosts_start = 0;
  std::size_t hosts_end = 0;
};

// The usable lines whose host field names `name`, in file order.
std::vector<KnownHostEntry> known_host_entries(std::string_view text, std::string_view name);

// Whether a comma-separated pattern list names `name` the way ssh decides it: some pattern
// matches and no negated one does. A pattern of 1,023 characters or more spoils the whole list.
bool host_patterns_match(std::string_view patterns, std::string_view name);

// Whether a host field names `name`: a hashed field by its HMAC-SHA1, anything else as patterns.
bool host_field_matches(std::string_view field, std::string_view name);

enum class KnownHostVerdict {
  Trusted,  // a plain line for the name holds the key
  Unknown,  // no plain line for the name
  Changed,  // plain lines for the name, none with this key
  Revoked,  // a @revoked line for the name holds the key, whatever else the file says
};

struct KnownHostCheck {
  KnownHostVerdict verdict = KnownHostVerdict::Unknown;
  // The keys of the plain lines for the name, in file order (repeats kept).
  std::vector<std::string> recorded_keys;
};

// What ssh with StrictHostKeyChecking would decide about `key_blob` presented under `name`.
// @cert-authority lines vouch for certificates only, never for a plain host key.
KnownHostCheck check_known_hosts(std::string_view text, std::string_view name,
                                 std::string_view key_blob);

// The file's text with `name` taken out of every plain line that trusts some key for it, and
// nothing else changed: a line of several hosts keeps the others, a hashed line or a line left
// without hosts goes away with its line break, and a line that still names it through a
// wildcard gets ",!name" added so it stops naming it. Every other line stays byte for byte;
// @revoked and @cert-authority lines are never touched. `name` must hold no pattern characters.
std::string remove_known_host(std::string_view text, std::string_view name);

// Whether `name` can be written into a host field and taken out again by remove_known_host:
// no pattern characters, separators or whitespace, and short enough for ssh's pattern limit.
bool is_plain_host_name(std::string_view name);

// Standard base64 with its padding, as OpenSSH writes key blobs.
[[nodiscard]] std::string encode_base64(std::string_view bytes);

}  // namespace qm
