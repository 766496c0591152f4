// What command outputs mean: failure texts, the permission and sudo tests, decoding, and the
// command lines the runners build. The runners themselves are tested against a real server in
// tests/integration/ssh/.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "ssh/exec.h"
#include "ssh/failure_text.h"
#include "ssh/privileged.h"

namespace qm {
namespace {

// Each stream is stripped of the reserved prefixes and trimmed before it is judged empty. So a
// stderr of just "HOST_KEY_UNKNOWN:" counts as blank and stdout is used, and if that is blank as
// well the text is made from the exit status. Prefixes go wherever they stand, not only at the
// start, which is how the repeated case shrinks to "xyz".
TEST(FailureText, PrefersStderrThenStdoutThenTheExitStatus) {
  const struct {
    const char* name;
    std::string stderr_text;
    std::string stdout_text;
    int status;
    std::string expected;
  } cases[] = {
      {"stderr wins, trimmed", " \n disk full \t\n", "ignored", 1, "disk full"},
      {"stdout when stderr is blank", " \n\t", "  partial result\n", 2, "partial result"},
      {"reserved prefixes removed", "HOST_KEY_MISMATCH:a HOST_KEY_UNKNOWN:b", "", 1, "a b"},
      {"all five, repeated",
       "HOST_KEY_MISMATCH:HOST_KEY_UNKNOWN:xMASTER_PASSWORD_REQUIRED:MASTER_PASSWORD_SETUP_"
       "REQUIRED:yMASTER_PASSWORD_INVALID:zHOST_KEY_UNKNOWN:",
       "", 1, "xyz"},
      {"stderr only a prefix falls through to stdout", "HOST_KEY_UNKNOWN:", "real reason", 1,
       "real reason"},
      {"stdout prefixes removed too", "", "MASTER_PASSWORD_REQUIRED:unlock me", 1, "unlock me"},
      {"prefix-only streams leave the status", "MASTER_PASSWORD_INVALID:", "HOST_KEY_UNKNOWN:", 127,
       "The remote command was not found (exit status 127). The required program may not be "
       "installed or available in PATH."},
      {"126 without output", "", "", 126,
       "The remote program exists but could not be executed (exit status 126). Check its "
       "permissions and architecture."},
      {"126 with stderr", "sh: 1: ./tool: Permission denied\n", "", 126,
       "sh: 1: ./tool: Permission denied"},
      {"127 without output", "", "", 127,
       "The remote command was not found (exit status 127). The required program may not be "
       "installed or available in PATH."},
      {"127 with stderr", "sh: 1: nope: not found", "", 127, "sh: 1: nope: not found"},
      {"130 without output", "", "", 130, "The remote command was interrupted (exit status 130)."},
      {"130 with stdout", "", "half done\n", 130, "half done"},
      {"137 without output", "", "", 137,
       "The remote command was killed, commonly because the system ran out of memory (exit "
       "status 137)."},
      {"137 with stderr", "Killed", "", 137, "Killed"},
      {"143 without output", "", "", 143, "The remote command was terminated (exit status 143)."},
      {"143 with stderr", "Terminated\n", "", 143, "Terminated"},
      {"other status without output", "", "", 3,
       "The remote command failed with exit status 3 and returned no diagnostic output."},
      {"255 without output", "", "\n", 255,
       "The remote command failed with exit status 255 and returned no diagnostic output."},
      {"other status with stderr", "usage: tool [-v]", "", 64, "usage: tool [-v]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CommandOutput takes stdout first, while the table lists stderr first, hence the swapped
    // order here.
    EXPECT_EQ(failure_text({c.stdout_text, c.stderr_text, c.status}), c.expected);
  }
}

// The phrases are looked for without regard to case. Only the text varies: each output carries
// exit status 1, so the negative cases show that a failing status alone is no permission error.
TEST(ExecText, PermissionErrorsAreRecognisedInEitherStreamAndAnyCase) {
  const struct {
    std::string stderr_text;
    std::string stdout_text;
    bool expected;
  } cases[] = {
      {"cat: /etc/shadow: Permission denied", "", true},
      {"", "ERROR: Insufficient permissions", true},
      {"rm: cannot remove 'x': Operation not permitted", "", true},
      {"You are NOT AUTHORIZED to do that", "", true},
      {"", "Access denied for user", true},
      {"this tool must be root to run", "", true},
      {"No such file or directory", "permission granted", false},
      // The two streams are joined by a newline, so a phrase cannot form across them.
      {"permission", "denied", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text + " | " + c.stdout_text);
    EXPECT_EQ(is_permission_error(CommandOutput{c.stdout_text, c.stderr_text, 1}), c.expected);
  }
  // The overload for a single text takes a message already made, such as one from failure_text.
  // The generated messages for a missing command and for a timeout must not pass for a permission
  // error.
  const struct {
    std::string_view failure;
    bool expected;
  } failures[] = {
      {"open /root/x: PERMISSION DENIED", true},
      {"Must Be Root", true},
      {"The remote command was not found (exit status 127).", false},
      {"Remote command timed out after 35 seconds without output", false},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(is_permission_error(c.failure), c.expected) << c.failure;
  }
}

// A rejection means that a password was tried and turned down. "a password is required" therefore
// does not count, as sudo got none to try. The phrase must stand whole in one stream: "sorry, try"
// and "again" in different streams do not add up.
TEST(ExecText, SudoRejectionsAreRecognisedInEitherStream) {
  const struct {
    std::string stderr_text;
    std::string stdout_text;
    bool expected;
  } cases[] = {
      {"Sorry, try again.\n", "", true},
      {"sudo: no password was provided\nsudo: 1 incorrect password attempt", "", true},
      {"", "3 INCORRECT PASSWORD attempts", true},
      {"sudo: a password is required", "", false},
      {"Permission denied", "", false},
      {"sorry, try", "again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text + " | " + c.stdout_text);
    EXPECT_EQ(is_sudo_rejection({c.stdout_text, c.stderr_text, 1}), c.expected);
  }
}

TEST(ExecText, DecodingReplacesEachBrokenSequenceOnce) {
  // U+FFFD, the replacement character, encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A start that could still have become a valid character is replaced as one unit: E2 82 cut
  // short gives one mark. Where the second byte is already impossible, the lead byte is replaced
  // alone and each continuation byte after it again: E0 80 80 gives three marks and F4 90 80 80
  // four. A byte that breaks a sequence is not swallowed, so in the last case E2 begins a valid
  // euro sign.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain ascii\n", "plain ascii\n"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
      {"a\xFFz", "a" + r + "z"},
      {"\x80\xBF", r + r},                               // lone continuation bytes
      {"\xC0\x80", r + r},                               // overlong NUL
      {"\xE0\x80\x80", r + r + r},                       // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                       // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
      {"\xE2\x82", r},                                   // cut off at the end
      {"\xE2\x82x", r + "x"},                            // cut off mid-text
      {"\xF0\x9F\x98", r},                               // four-byte form cut off
      {"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // the breaking byte starts over
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
  }
}

TEST(ExecText, ScriptCommandLinesQuoteEveryArgument) {
  // Without arguments no "--" is added and the runner stays as it is.
  EXPECT_EQ(script_command_line("LC_ALL=C sh -s", {}), "LC_ALL=C sh -s");
  // With -s the shell reads its script from standard input, and "--" ends its options, so that
  // what follows becomes $1, $2 and so on even if it starts with a dash. The empty argument must
  // stay as '', or later ones would move up a place.
  EXPECT_EQ(script_command_line("LC_ALL=C sh -s", {"/var/log", "it's", ""}),
            R"(LC_ALL=C sh -s -- '/var/log' 'it'\''s' '')");
  // Single quotes keep the remote shell from running the substitution; the script receives the
  // characters themselves.
  EXPECT_EQ(script_command_line("sudo -n env LC_ALL=C sh -s", {"$(reboot)"}),
            "sudo -n env LC_ALL=C sh -s -- '$(reboot)'");
}

// The first input line is the password. It is piped to "sudo -S -v", which only validates it, and
// the real command then runs under "sudo -n", which never prompts. What remains of the input is
// left for that command, here tee. The variable is unset in both branches, and a refused password
// ends with status 1 before the command can start.
TEST(ExecText, TheSudoWrapperReadsThePasswordFromInput) {
  // The whole script is one single-quoted argument of sh -c, so each quote inside it appears as
  // '\''; the empty prompt '' after -p thus becomes '\'''\''.
  const std::string quoted =
      "'IFS= read -r quillmere_sudo_password || exit 1\n"
      "if printf '\\''%s\\n'\\'' \"$quillmere_sudo_password\" | sudo -S -p '\\'''\\'' -v; then\n"
      "unset quillmere_sudo_password\n"
      "sudo -n sh -c '\\''tee /etc/motd'\\''\n"
      "else\n"
      "unset quillmere_sudo_password\n"
      "exit 1\n"
      "fi'";
  // LC_ALL=C keeps sudo's messages in English, the wording that is_sudo_rejection looks for.
  EXPECT_EQ(sudo_validating_wrapper("sudo -n sh -c 'tee /etc/motd'"), "LC_ALL=C sh -c " + quoted);
}

}  // namespace
}  // namespace qm
