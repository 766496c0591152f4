#include "ssh/host_keys.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/error_object.h"
#include "core/home.h"
#include "core/json.h"
#include "ssh/libssh2_handles.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

// A host name that is not UTF-8 must not turn verification into an exception.
std::string compact(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// No key type in the mask: libssh2 then compares the presented key with the stored keys of every
// type, so a server that moved from RSA to Ed25519 shows up as changed rather than as new.
constexpr int kTypeMask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;

// The value of one base64 character, or -1 outside the standard alphabet.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, with or without its padding. Anything else (other characters, a padding in
// the middle, a length no encoder produces) is no key at all.
std::optional<std::string> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
      bits &= (1u << bit_count) - 1;
    }
  }
  return out;
}

}  // namespace

// libssh2 turns any port it is given into "[host]:port" and then also tries the bare host, so an
// entry for port 22 would vouch for the same host's every other port. OpenSSH keeps the ports
// apart; handing libssh2 the finished name with no port does the same.
int check_known_host(LIBSSH2_KNOWNHOSTS* hosts, const std::string& host, std::uint16_t port,
                     std::string_view key_blob) {
  const std::string name = known_hosts_name(host, port);
  return libssh2_knownhost_checkp(hosts, name.c_str(), -1, key_blob.data(), key_blob.size(),
                                  kTypeMask, nullptr);
}

namespace {

// The entry as one known_hosts line (newline included), as libssh2 would write it.
std::optional<std::string> entry_line(LIBSSH2_KNOWNHOSTS* hosts, libssh2_knownhost* entry) {
  std::string buffer(128, '\0');
  while (true) {
    std::size_t written = 0;
    const int rc = libssh2_knownhost_writeline(hosts, entry, buffer.data(), buffer.size(), &written,
                                               LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    if (rc == 0) {
      buffer.resize(std::min(written, buffer.size()));
      return buffer;
    }
    if (rc != LIBSSH2_ERROR_BUFFER_TOO_SMALL) return std::nullopt;
    buffer.resize(std::max(buffer.size() * 2, written + 1));
  }
}

}  // namespace

Result<> read_known_hosts(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts,
                          const fs::path& path) {
  constexpr std::string_view kReadFailure = "Could not read ~/.ssh/known_hosts: {}";
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return fail(fmt::format(kReadFailure, error.message()));
  // libssh2 opens a directory without complaint and finds no lines in it; passing that off as
  // an empty file would ask the user to trust keys they may well have recorded.
  if (fs::is_directory(status)) {
    return fail(
        fmt::format(kReadFailure, std::make_error_code(std::errc::is_a_directory).message()));
  }
  if (libssh2_knownhost_readfile(hosts, path.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    return fail(fmt::format(kReadFailure, ssh_error(session)));
  }
  return {};
}

namespace {

// Fingerprints of every key known_hosts records for host:port, in file order. libssh2 hands the
// key of an entry back as the base64 text of the file; a text that is not base64 names no key.
std::vector<std::string> recorded_fingerprints(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts,
                                               const std::string& host, std::uint16_t port,
                                               std::string_view key_blob) {
  std::vector<std::string> fingerprints;
  libssh2_knownhost* entry = nullptr;
  libssh2_knownhost* previous = nullptr;
  while (libssh2_knownhost_get(hosts, &entry, previous) == 0) {
    previous = entry;
    if (!entry->key || !entry_concerns_host(session, hosts, entry, host, port, key_blob)) continue;
    const auto blob = decode_base64(entry->key);
    if (blob && !blob->empty()) fingerprints.push_back(host_key_fingerprint(*blob));
  }
  return fingerprints;
}

}  // namespace

std::string host_key_fingerprint(std::string_view key_blob) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  EVP_Digest(key_blob.data(), key_blob.size(), digest.data(), &digest_length, EVP_sha256(),
             nullptr);
  // Four characters for every three bytes, and the terminating zero EVP_EncodeBlock writes.
  std::string encoded((digest_length + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     digest.data(), static_cast<int>(digest_length));
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::string known_hosts_name(const std::string& host, std::uint16_t port) {
  if (port == 22) return host;
  return fmt::format("[{}]:{}", host, port);
}

std::string host_key_type_name(int libssh2_hostkey_type) {
  switch (libssh2_hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return "Rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return "Dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return "Ecdsa256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return "Ecdsa384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return "Ecdsa521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return "Ed25519";
    default:
      return "Unknown";
  }
}

std::optional<fs::path> known_hosts_path() {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".ssh" / "known_hosts";
}

bool entry_concerns_host(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts,
                         libssh2_knownhost* entry, const std::string& host, std::uint16_t port,
                         std::string_view key_blob) {
  // The entry's own name is no use: libssh2 gives none for a hashed entry. A collection holding
  // just this entry, asked the question verify_host_key asks, recognises hashed names too.
  if (!session || !hosts || !entry) return false;
  const auto line = entry_line(hosts, entry);
  if (!line) return false;
  KnownHostsHandle single(libssh2_knownhost_init(session));
  if (!single) return false;
  if (libssh2_knownhost_readline(single.get(), line->data(), line->size(),
                                 LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
    return false;
  }
  const int outcome = check_known_host(single.get(), host, port, key_blob);
  return outcome == LIBSSH2_KNOWNHOST_CHECK_MATCH || outcome == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
}

Result<> verify_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port) {
  std::size_t key_length = 0;
  int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  if (!key || key_length == 0) return fail("The SSH server did not present a host key");
  const std::string_view key_blob(key, key_length);

  const auto path = known_hosts_path();
  if (!path) return fail("Could not locate your home directory for SSH host verification");

  KnownHostsHandle hosts(libssh2_knownhost_init(session));
  if (!hosts) {
    return fail(fmt::format("Could not initialize SSH host verification: {}", ssh_error(session)));
  }
  TRY(read_known_hosts(session, hosts.get(), *path));

  switch (check_known_host(hosts.get(), host, port, key_blob)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return {};
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: {
      Json payload = Json::object();
      payload["host"] = host;
      payload["port"] = port;
      payload["keyType"] = host_key_type_name(key_type);
      payload["fingerprint"] = host_key_fingerprint(key_blob);
      return fail(std::string(kHostKeyUnknownPrefix) + compact(payload));
    }
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: {
      Json payload = Json::object();
      payload["host"] = host;
      payload["port"] = port;
      payload["keyType"] = host_key_type_name(key_type);
      payload["oldFingerprints"] =
          recorded_fingerprints(session, hosts.get(), host, port, key_blob);
      payload["newFingerprint"] = host_key_fingerprint(key_blob);
      return fail(std::string(kHostKeyMismatchPrefix) + compact(payload));
    }
    default:
      return fail(fmt::format("Could not verify the SSH host key for {}", host));
  }
}

}  // namespace qm
