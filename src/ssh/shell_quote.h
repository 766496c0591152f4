// Quoting for POSIX shells: every value that goes into a remote command line passes through
// shell_quote, so a file name or argument is always one word and never code.
//
//   run_command(session, token, "ls -ld " + shell_quote(path));
//
// The text is wrapped in single quotes, inside which sh gives no character a meaning; a single
// quote itself ends the quoted part, adds an escaped quote and starts a new one: it's -> 'it'\''s'.
// NUL cannot be passed through a command line at all and is the caller's to keep out.
#pragma once

#include <string>
#include <string_view>

namespace qm {

[[nodiscard]] std::string shell_quote(std::string_view text);

}  // namespace qm
