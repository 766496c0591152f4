// What a finished command's output means: the one sentence shown for a failed command, and the
// tests that decide whether a run failed for lack of rights or because sudo refused a password.
//
//   if (output.exit_status != 0) return fail(failure_text(output));
//   if (is_permission_error(output)) ... try again as root (ssh/privileged.h)
#pragma once

#include <string>
#include <string_view>

#include "ssh/exec.h"

namespace qm {

// The sentence for a command that exited non-zero: its trimmed stderr, else its trimmed stdout
// (both without the structured-error prefixes of core/error_object.h), else a description of
// the exit status.
[[nodiscard]] std::string failure_text(const CommandOutput& output);

// Whether the output (or a failure text made from it) says the user lacked the rights for what
// it tried.
[[nodiscard]] bool is_permission_error(const CommandOutput& output);
[[nodiscard]] bool is_permission_error(std::string_view failure);

// Whether sudo turned the password down (or got none).
[[nodiscard]] bool is_sudo_rejection(const CommandOutput& output);

}  // namespace qm
