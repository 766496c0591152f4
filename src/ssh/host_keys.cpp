/*
 * Decides whether the key a server presented may be used, by comparing it with the user's
 * known_hosts text. verify_host_key takes the raw key from the session, reads the file, passes
 * both to check_host_key and turns the verdict into success or an error text. The handshake must
 * be complete first, since libssh2 has no host key to give before it. The file is read anew on
 * each verification, so an edit counts from the next connection on.
 */
#include "ssh/host_keys.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error_object.h"
#include "core/home.h"
#include "core/json.h"
#include "ssh/libssh2_handles.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

// A host name that is not UTF-8 must not turn verification into an exception.
std::string compact(const Json& payload) {
  // The indent of -1 keeps the JSON on one line. The replace handler writes U+FFFD for invalid
  // bytes, where the default one would throw.
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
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
  // Drops the terminating zero, which the returned length leaves out. A SHA-256 digest of 32 bytes
  // gets a buffer of 34 / 3 * 4 + 1 = 45 characters, is cut to 44 here, and ends at 43 once its
  // one padding sign is gone.
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::string known_hosts_name(const std::string& host, std::uint16_t port) {
  if (port == 22) return host;
  return fmt::format("[{}]:{}", host, port);
}

// These names go out in the keyType field of both error payloads, so renaming one changes the JSON
// the page receives.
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

Result<std::string> read_known_hosts(const fs::path& path) {
  constexpr std::string_view kReadFailure = "Could not read ~/.ssh/known_hosts: {}";
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before the error code, because the library may set that for a missing file too. A
  // missing ~/.ssh folder also ends here, so a first connection reads as having no recorded keys.
  if (status.type() == fs::file_type::not_found) return std::string();
  if (error) return fail(fmt::format(kReadFailure, error.message()));
  // A directory reads as no lines at all; passing that off as an empty file would ask the user
  // to trust keys they may well have recorded.
  if (fs::is_directory(status)) {
    return fail(
        fmt::format(kReadFailure, std::make_error_code(std::errc::is_a_directory).message()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format(kReadFailure, std::strerror(errno)));
  std::ostringstream text;
  // An empty file inserts nothing and sets the failbit of text, yet str() still returns an empty
  // string, so that bit is not treated as a failure.
  text << in.rdbuf();
  if (in.bad()) return fail(fmt::format(kReadFailure, "the file could not be read to its end"));
  return std::move(text).str();
}

KnownHostCheck check_host_key(std::string_view known_hosts_text, const std::string& host,
                              std::uint16_t port, std::string_view key_blob) {
  KnownHostCheck check =
      check_known_hosts(known_hosts_text, known_hosts_name(host, port), key_blob);
  // The entry for the exact port wins: a Changed or Revoked verdict under "[host]:port" is final,
  // and the bare name is not consulted to soften it.
  if (check.verdict != KnownHostVerdict::Unknown || port == 22) return check;
  const KnownHostCheck bare = check_known_hosts(known_hosts_text, host, key_blob);
  // A different key under the bare name leaves the verdict Unknown. With only key A recorded for
  // "web", a server at web:2222 presenting A is trusted, but one presenting B is reported as
  // unknown, not as changed.
  if (bare.verdict == KnownHostVerdict::Trusted || bare.verdict == KnownHostVerdict::Revoked) {
    check.verdict = bare.verdict;
  }
  return check;
}

std::string revoked_host_key_text(const std::string& host, std::uint16_t port) {
  return fmt::format(
      "The SSH host key presented by {} has been revoked in ~/.ssh/known_hosts and cannot be "
      "trusted",
      known_hosts_name(host, port));
}

Result<> verify_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port) {
  std::size_t key_length = 0;
  int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  if (!key || key_length == 0) return fail("The SSH server did not present a host key");
  // A view into memory the session owns, not a copy: it must not be freed here or used after the
  // session is gone.
  const std::string_view key_blob(key, key_length);

  const auto path = known_hosts_path();
  if (!path) return fail("Could not locate your home directory for SSH host verification");
  const std::string text = TRY(read_known_hosts(*path));
  const KnownHostCheck check = check_host_key(text, host, port, key_blob);

  switch (check.verdict) {
    case KnownHostVerdict::Trusted:
      return {};
    case KnownHostVerdict::Revoked:
      return fail(revoked_host_key_text(host, port));
    case KnownHostVerdict::Unknown: {
      Json payload = Json::object();
      payload["host"] = host;
      payload["port"] = port;
      payload["keyType"] = host_key_type_name(key_type);
      // accept_host_key compares this text for exact equality with the fingerprint of the key
      // presented on reconnecting, so both have to come from the same function.
      payload["fingerprint"] = host_key_fingerprint(key_blob);
      return fail(std::string(kHostKeyUnknownPrefix) + compact(payload));
    }
    case KnownHostVerdict::Changed: {
      Json payload = Json::object();
      payload["host"] = host;
      payload["port"] = port;
      payload["keyType"] = host_key_type_name(key_type);
      Json old = Json::array();
      // A host may have several keys recorded, hence an array. They pass through the same function
      // as the presented key, which makes old and new fingerprints directly comparable.
      for (const std::string& recorded : check.recorded_keys) {
        old.push_back(host_key_fingerprint(recorded));
      }
      payload["oldFingerprints"] = std::move(old);
      payload["newFingerprint"] = host_key_fingerprint(key_blob);
      return fail(std::string(kHostKeyMismatchPrefix) + compact(payload));
    }
  }
  // Reached only by a verdict without a case above, which is then refused instead of accepted.
  return fail(fmt::format("Could not verify the SSH host key for {}", host));
}

}  // namespace qm
