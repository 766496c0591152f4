// Running commands on a server over an established session, as the login user.
//
//   auto output = TRY(run_command_checked(session, token, "uname -sr"));
//   auto report = TRY(run_script(session, token, kDiskScript, {path}, 1 << 20));
//
// Server commands reach these through their ServerCall (ssh/server_call.h), which supplies the
// session and the call's token; the runners that need root are in ssh/privileged.h and the
// sentences for a failed command in ssh/failure_text.h.
//
// exec_command is the primitive the runners share: one "session" channel per command, output
// read in non-blocking mode so that cancellation and the idle timeout are noticed within 25 ms,
// each stream capped (bytes past the cap are read and dropped, so the remote side never stalls
// on a full window). A cancelled or timed-out command is abandoned, not signalled: the channel
// is closed and whatever runs remotely runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ssh/cancellation.h"
#include "ssh/session.h"

namespace qm {

inline constexpr std::size_t kDefaultOutputCap = 16'777'216;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{35};
// Scripts go to the server's sh on standard input, in the C locale.
inline constexpr std::string_view kScriptShell = "LC_ALL=C sh -s";

// Both streams as UTF-8 text; invalid sequences have become U+FFFD.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_status = 0;
};

// The streams as they came off the wire, before decoding: limits are counted in bytes.
struct RawOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_status = 0;
};
[[nodiscard]] CommandOutput decode_output(const RawOutput& raw);

// The cap for a run that must tell output that just fits `limit` from output that runs over it.
[[nodiscard]] constexpr std::size_t cap_past(std::size_t limit) {
  return limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
}

// Runs `command_line` and collects its output. Without `input` the command's standard input
// stays open and empty: a command that reads it waits and meets the idle timeout. The idle
// timeout counts from the start and from each arrival of output.
[[nodiscard]] Result<RawOutput> exec_raw(SshSession& session, const CancelToken& token,
                                         std::string_view command_line,
                                         std::optional<std::string_view> input,
                                         std::size_t output_cap, std::chrono::seconds idle_timeout);
// exec_raw with both streams decoded.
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

// The command line that feeds a script to `shell` with `args` as its positional parameters:
// "LC_ALL=C sh -s -- 'a' 'b'", or the bare shell without arguments.
[[nodiscard]] std::string script_command_line(std::string_view shell,
                                              const std::vector<std::string>& args);

// Runs `script` through the remote sh and returns its stdout. More than `byte_limit` bytes on
// either stream fails with "Remote script output exceeded the {} byte limit".
[[nodiscard]] Result<std::string> run_script(
    SshSession& session, const CancelToken& token, std::string_view script,
    const std::vector<std::string>& args, std::size_t byte_limit,
    std::chrono::seconds idle_timeout = kDefaultIdleTimeout);

// The script runner's verdict on a finished run (capped at cap_past(byte_limit)): the limit
// first, then the exit status, then stdout.
[[nodiscard]] Result<std::string> script_result(const RawOutput& raw, std::size_t byte_limit);

}  // namespace qm
