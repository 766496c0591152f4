// Checking a server's host key against the user's OpenSSH ~/.ssh/known_hosts, right after the
// handshake and before any credential leaves this machine.
//
//   TRY(verify_host_key(session, profile.host, profile.port));   // after the handshake
//
// An unknown or changed key fails with a "HOST_KEY_UNKNOWN:" or "HOST_KEY_MISMATCH:" text
// carrying the fingerprints as JSON, which to_error_object() turns into the page's confirmation
// objects. Entries hashed by `ssh-keygen -H` are understood; the file is never written here.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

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
// Errors: "HOST_KEY_UNKNOWN:{json}", "HOST_KEY_MISMATCH:{json}", "Could not read
// ~/.ssh/known_hosts: {}", "Could not verify the SSH host key for {}" and the set-up failures.
[[nodiscard]] Result<> verify_host_key(LIBSSH2_SESSION* session, const std::string& host,
                                       std::uint16_t port);

// Adds the lines of the known_hosts file at `path` to `hosts`; a missing file adds none. Errors:
// "Could not read ~/.ssh/known_hosts: {}", also for a directory in the file's place.
[[nodiscard]] Result<> read_known_hosts(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts,
                                        const std::filesystem::path& path);

// The question verify_host_key asks of `hosts` about key_blob for host:port, with the ports kept
// apart the way OpenSSH keeps them: one of libssh2's LIBSSH2_KNOWNHOST_CHECK_* outcomes.
int check_known_host(LIBSSH2_KNOWNHOSTS* hosts, const std::string& host, std::uint16_t port,
                     std::string_view key_blob);

// Whether one entry of `hosts` is about host:port, whether or not it holds `key_blob`; hashed
// entries included. Anything that goes wrong while looking counts as "no".
bool entry_concerns_host(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts,
                         libssh2_knownhost* entry, const std::string& host, std::uint16_t port,
                         std::string_view key_blob);

}  // namespace qm
