// The two answers to the page's host-key prompt: trusting a key the user has never seen before,
// and replacing the keys recorded for a server whose key changed. Both write ~/.ssh/known_hosts.
//
//   TRY(accept_host_key(data, server_id, "bastion.example", 22, "SHA256:..."));
//   TRY(replace_host_key(data, server_id, "web.example", 2222, "SHA256:..."));
//
// The prompt names a host, a port and the fingerprint the user looked at. The key is trusted only
// if the server (the profile itself or one of its bastions) still presents exactly that key when
// the command connects again, and no @revoked line names it; otherwise nothing is written.
// accept_host_key appends one line; replace_host_key takes host:port out of every line that
// trusts a key for it (see remove_known_host: other hosts keep their verdicts, untouched lines
// their bytes), adds one plain line and puts the file back in one rename, so a failure leaves the
// old file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ssh/session.h"

namespace qm {

// Both keep the connection's time limits against a silent server; `token` (the page's operation)
// ends them sooner, at any point before the file is written.
//
// The algorithm name that opens an SSH public key blob ("ssh-ed25519", "ecdsa-sha2-nistp256",
// ...): a 4-byte big-endian length, then that many bytes of UTF-8.
// Error: "Could not determine the SSH host key algorithm".
[[nodiscard]] Result<std::string> host_key_algorithm(std::string_view key_blob);

// The `accept_host_key` command: appends "{name} {algorithm} {base64} added by Quillmere" to
// ~/.ssh/known_hosts for the outermost profile of the server's bastion chain at
// expected_host:expected_port, once that server presents expected_fingerprint.
[[nodiscard]] Result<> accept_host_key(LocalData& data, const std::string& server_id,
                                       const std::string& expected_host,
                                       std::uint16_t expected_port,
                                       const std::string& expected_fingerprint,
                                       const CancelToken& token = {});
[[nodiscard]] Result<> accept_host_key(const SessionSources& sources, const std::string& server_id,
                                       const std::string& expected_host,
                                       std::uint16_t expected_port,
                                       const std::string& expected_fingerprint,
                                       const CancelToken& token = {});

// The `replace_host_key` command: once a profile of the chain at expected_host:expected_port
// presents expected_fingerprint, takes that host and port out of the saved entries and records the
// presented key as one plain entry commented "replaced by Quillmere".
[[nodiscard]] Result<> replace_host_key(LocalData& data, const std::string& server_id,
                                        const std::string& expected_host,
                                        std::uint16_t expected_port,
                                        const std::string& expected_fingerprint,
                                        const CancelToken& token = {});
[[nodiscard]] Result<> replace_host_key(const SessionSources& sources, const std::string& server_id,
                                        const std::string& expected_host,
                                        std::uint16_t expected_port,
                                        const std::string& expected_fingerprint,
                                        const CancelToken& token = {});

}  // namespace qm
