// Running commands and scripts as root.
//
//   auto listing = TRY(run_privileged(session, token, profile.id, vault_sudo_password(vault),
//                                     "ls -la /root"));
//
// Server commands reach these through their ServerCall (ssh/server_call.h), which supplies the
// session, the call's token, the profile and the vault lookup.
//
// Every runner finds root the same way, in this order: the login user is root; sudo works
// without a password; sudo with the profile's stored sudo password. The password only ever
// travels on standard input; it is never part of a command line, where any user of the server
// could read it in the process list.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ssh/cancellation.h"
#include "ssh/exec.h"
#include "ssh/session.h"
#include "vault/vault_state.h"

namespace qm {

inline constexpr std::string_view kSudoPasswordMissing =
    "This action needs sudo. Add a sudo password to the server connection, or use the terminal "
    "to authenticate interactively.";
inline constexpr std::string_view kSudoPasswordNeeded =
    "This action needs sudo. Add a sudo password to the server connection first.";
inline constexpr std::string_view kSudoPasswordRejected =
    "The stored sudo password was rejected. Update it in the server connection settings.";

// Where the runners find a profile's stored sudo password; an empty one counts as none.
using SudoPasswordLookup =
    std::function<Result<std::optional<std::string>>(const std::string& profile_id)>;
[[nodiscard]] SudoPasswordLookup vault_sudo_password(VaultHandle& vault);

// `inner` run by sh after `sudo -v` has accepted the password read from the first line of
// standard input; the rest of standard input is left for `inner`.
[[nodiscard]] std::string sudo_validating_wrapper(std::string_view inner);

// Runs `command_line` as root. With `output_cap` each stream may hold one byte more than the
// cap, so the caller can tell an output that ran over.
[[nodiscard]] Result<CommandOutput> run_privileged(
    SshSession& session, const CancelToken& token, const std::string& profile_id,
    const SudoPasswordLookup& lookup, std::string_view command_line,
    std::optional<std::size_t> output_cap = std::nullopt,
    std::chrono::seconds idle_timeout = kDefaultIdleTimeout);

// Runs `command_line` as root with `input` as its standard input.
[[nodiscard]] Result<CommandOutput> run_privileged_input(
    SshSession& session, const CancelToken& token, const std::string& profile_id,
    const SudoPasswordLookup& lookup, std::string_view command_line, std::string_view input);

// run_script as the login user, repeated as root only when the first run failed for lack of
// permission.
[[nodiscard]] Result<std::string> run_script_escalating(
    SshSession& session, const CancelToken& token, const std::string& profile_id,
    const SudoPasswordLookup& lookup, std::string_view script, const std::vector<std::string>& args,
    std::size_t byte_limit);

}  // namespace qm
