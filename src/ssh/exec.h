// Running commands on a server over an established session.
//
//   auto output = TRY(run_command_checked(session, token, "uname -sr"));
//   auto report = TRY(run_script(session, token, kDiskScript, {path}, 1 << 20));
//   auto listing = TRY(run_privileged(session, token, profile.id, vault_sudo_password(vault),
//                                     "ls -la /root"));
//
// exec_command is the primitive the runners share: one "session" channel per command, output
// read in non-blocking mode so that cancellation and the idle timeout are noticed within 25 ms,
// each stream capped (bytes past the cap are read and dropped, so the remote side never stalls
// on a full window). A cancelled or timed-out command is abandoned, not signalled: the channel
// is closed and whatever runs remotely runs on.
//
// The privileged runners try, in order: the login user being root, passwordless sudo, then the
// stored sudo password. The password only ever travels on standard input; it is never part of a
// command line, where any user of the server could read it in the process list.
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
#include "ssh/session.h"
#include "vault/vault_state.h"

namespace qm {

inline constexpr std::size_t kDefaultOutputCap = 16'777'216;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{35};

inline constexpr std::string_view kSudoPasswordMissing =
    "This action needs sudo. Add a sudo password to the server connection, or use the terminal "
    "to authenticate interactively.";
inline constexpr std::string_view kSudoPasswordNeeded =
    "This action needs sudo. Add a sudo password to the server connection first.";
inline constexpr std::string_view kSudoPasswordRejected =
    "The stored sudo password was rejected. Update it in the server connection settings.";

// Both streams as UTF-8 text; invalid sequences have become U+FFFD.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_status = 0;
};

// --- What an output means --------------------------------------------------------------------

// The sentence for a command that exited non-zero: its trimmed stderr, else its trimmed stdout
// (both without the prefixes the page reserves for structured errors), else a description of
// the exit status.
[[nodiscard]] std::string failure_text(const CommandOutput& output);
// Whether the output says the user lacked the rights for what it tried.
[[nodiscard]] bool is_permission_error(const CommandOutput& output);
[[nodiscard]] bool is_permission_error(std::string_view failure);
// Whether sudo turned the password down (or got none).
[[nodiscard]] bool is_sudo_rejection(const CommandOutput& output);

// Bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// --- Running ---------------------------------------------------------------------------------

// Runs `command_line` and collects its output. Without `input` the command's standard input
// stays open and empty: a command that reads it waits and meets the idle timeout. The idle
// timeout counts from the start and from each arrival of output.
[[nodiscard]] Result<CommandOutput> exec_command(
    SshSession& session, const CancelToken& token, std::string_view command_line,
    std::optional<std::string_view> input = std::nullopt,
    std::size_t output_cap = kDefaultOutputCap,
    std::chrono::seconds idle_timeout = kDefaultIdleTimeout);

// exec_command without input, with the default cap and idle timeout; any exit status.
[[nodiscard]] Result<CommandOutput> run_command(SshSession& session, const CancelToken& token,
                                                std::string_view command_line);
// Like run_command; a non-zero exit status becomes its failure text.
[[nodiscard]] Result<CommandOutput> run_command_checked(SshSession& session,
                                                        const CancelToken& token,
                                                        std::string_view command_line);

// The command line that feeds a script to `sh -s` with `args` as its positional parameters.
[[nodiscard]] std::string script_command_line(std::string_view shell,
                                              const std::vector<std::string>& args);

// Runs `script` through the remote sh and returns its stdout. More than `byte_limit` bytes on
// either stream fails with "Remote script output exceeded the {} byte limit".
[[nodiscard]] Result<std::string> run_script(
    SshSession& session, const CancelToken& token, std::string_view script,
    const std::vector<std::string>& args, std::size_t byte_limit,
    std::chrono::seconds idle_timeout = kDefaultIdleTimeout);

// Where the privileged runners find a profile's stored sudo password; an empty one counts as none.
using SudoPasswordLookup =
    std::function<Result<std::optional<std::string>>(const std::string& profile_id)>;
[[nodiscard]] SudoPasswordLookup vault_sudo_password(VaultHandle& vault);

// `inner` run by sh after `sudo -v` has accepted the password read from the first line of
// standard input; the rest of standard input is left for `inner`.
[[nodiscard]] std::string sudo_validating_wrapper(std::string_view inner);

// Runs `command_line` as root (see the header note). With `output_cap` each stream may hold
// one byte more than the cap, so the caller can tell an output that ran over.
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
