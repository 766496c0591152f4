/*
 * Reads a finished command's two output streams in two independent ways: failure_text chooses the
 * words to show, while the predicates search for known phrases. The predicates lower the text
 * before searching, so the phrase tables have to stay in lower case. The exit status matters only
 * to failure_text, and only when neither stream leaves anything to show.
 */
#include "ssh/failure_text.h"

#include <fmt/format.h>

#include <array>

#include "core/error_object.h"
#include "core/text.h"

namespace qm {
namespace {

constexpr std::array<std::string_view, 6> kPermissionPhrases{
    "permission denied",       "insufficient permissions",
    "operation not permitted", "not authorized",
    "access denied",           "must be root"};

constexpr std::array<std::string_view, 3> kSudoRejectionPhrases{
    "sorry, try again", "no password was provided", "incorrect password"};

// Both streams in lower case, joined by a line feed so that no phrase forms across them.
std::string both_streams_lowered(const CommandOutput& output) {
  return to_lower_ascii(output.stderr_text + "\n" + output.stdout_text);
}

// Shells report a command ended by a signal as 128 plus the signal number: 130 is SIGINT (2), 137
// is SIGKILL (9) and 143 is SIGTERM (15).
std::string exit_status_text(int status) {
  switch (status) {
    case 126:
      return "The remote program exists but could not be executed (exit status 126). Check its "
             "permissions and architecture.";
    case 127:
      return "The remote command was not found (exit status 127). The required program may not "
             "be installed or available in PATH.";
    case 130:
      return "The remote command was interrupted (exit status 130).";
    case 137:
      return "The remote command was killed, commonly because the system ran out of memory (exit "
             "status 137).";
    case 143:
      return "The remote command was terminated (exit status 143).";
    default:
      return fmt::format(
          "The remote command failed with exit status {} and returned no diagnostic output.",
          status);
  }
}

}  // namespace

std::string failure_text(const CommandOutput& output) {
  // What a server prints must never pose as one of the page's structured errors.
  for (const auto* stream : {&output.stderr_text, &output.stdout_text}) {
    // A stream holding only white space falls through to the next one: stderr "\n" with stdout
    // "disk full\n" gives "disk full".
    if (auto text = without_structured_prefixes(trim(*stream)); !text.empty()) return text;
  }
  return exit_status_text(output.exit_status);
}

bool is_permission_error(const CommandOutput& output) {
  return contains_any(both_streams_lowered(output), kPermissionPhrases);
}

// Sees only the text it is given: when stderr says "error" and stdout "permission denied",
// failure_text yields "error" and this overload answers no, while the one above answers yes.
bool is_permission_error(std::string_view failure) {
  return contains_any(to_lower_ascii(failure), kPermissionPhrases);
}

bool is_sudo_rejection(const CommandOutput& output) {
  return contains_any(both_streams_lowered(output), kSudoRejectionPhrases);
}

}  // namespace qm
