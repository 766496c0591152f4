// Checking a server's host key against the user's OpenSSH ~/.ssh/known_hosts, right after the
// handshake and before any credential leaves this machine.
//
//   TRY(verify_host_key(session, profile.host, profile.port));   // after the handshake
//
// An unknown or changed key fails with a "HOST_KEY_UNKNOWN:" or "HOST_KEY_MISMATCH:" text
// carrying the fingerprints as JSON, which to_error_object() turns into the page's confirmation
// objects. The file is read as OpenSSH's ssh reads it (see known_hosts.h): a key a @revoked line
// names is refused outright, and lines ssh would skip are skipped. It is never written here.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ssh/known_hosts.h"

namespace qm {

// "SHA256:" and the unpadded base64 of the SHA-256 of the raw key blob: what `ssh-keygen -l`
// and ssh print.
std::string host_key_fingerprint(std::string_view key_blob);

// The name a known_hosts line uses: the bare host on port 22, "[host]:port" elsewhere.
std::string known_hosts_name(const std::string& host, std::uint16_t port);

// "Rsa", "Dss", "Ecdsa256", "Ecdsa384", "Ecdsa521", "Ed25519" for libssh2's
// LIBSSH2_HOSTKEY_TYPE_* values; "Unknown" for anything else.
std::string host_key_type_name(int libssh2_hostkey_type);

// ~/.ssh/known_hosts, the home folder taken from $HOME, else the password database. Nothing
// without a home folder.
std::optional<std::filesystem::path> known_hosts_path();

// Accepts the key the handshaken `session` presented when known_hosts holds it for host:port.
// Errors: "HOST_KEY_UNKNOWN:{json}", "HOST_KEY_MISMATCH:{json}", the revoked-key text, "Could
// not read ~/.ssh/known_hosts: {}" and the set-up failures.
[[nodiscard]] Result<> verify_host_key(LIBSSH2_SESSION* session, const std::string& host,
                                       std::uint16_t port);

// The text of the known_hosts file at `path`; a missing file reads as empty. Errors: "Could not
// read ~/.ssh/known_hosts: {}", also for a directory in the file's place.
[[nodiscard]] Result<std::string> read_known_hosts(const std::filesystem::path& path);

// What ssh decides about key_blob for host:port given the known_hosts text. Off port 22, a key
// unknown under "[host]:port" is looked up again under the bare host name, and trusted if it
// is recorded there, as ssh does; a changed key is not.
KnownHostCheck check_host_key(std::string_view known_hosts_text, const std::string& host,
                              std::uint16_t port, std::string_view key_blob);

// The refusal for a key that a @revoked line of known_hosts names for host:port.
std::string revoked_host_key_text(const std::string& host, std::uint16_t port);

}  // namespace qm
