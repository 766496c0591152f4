// Running commands against a real OpenSSH server: output, exit statuses, limits, the idle
// timeout and cancellation.
#include "ssh/exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/error_object.h"
#include "core/json.h"
#include "core/text.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own root session, since gtest builds a new fixture per test. The member is
// initialized after the base constructor has set HOME and written known_hosts, which the login
// needs, and it is destroyed before the base destructor restores HOME. A failed login throws, so
// the test body does not run.
class ExecTest : public test::RemoteTest {
 protected:
  SshSession session = login("root");
};

// The session answers plain commands after whatever happened to the one before.
void expect_usable(SshSession& session) {
  // The checked variant also turns a non-zero exit status into an error, so passing means that the
  // command ran and succeeded.
  const auto after = run_command_checked(session, nullptr, "echo still here");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->stdout_text, "still here\n");
}

TEST_F(ExecTest, CollectsBothStreamsAndTheExitStatus) {
  const auto output =
      run_command(session, nullptr, "echo out; echo err >&2; printf 'bad \\377 byte'; exit 3");
  ASSERT_TRUE(output) << output.error();
  // Octal 377 is the byte 0xFF, which is not valid UTF-8. It arrives as the replacement character
  // U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(output->stdout_text, "out\nbad \xEF\xBF\xBD byte");
  EXPECT_EQ(output->stderr_text, "err\n");
  // `run_command` treats a non-zero status as an ordinary result; only the checked variant below
  // makes it an error, with the trimmed stderr as its text.
  EXPECT_EQ(output->exit_status, 3);
  EXPECT_EQ(run_command_checked(session, nullptr, "echo err >&2; exit 3").error(), "err");
}

TEST_F(ExecTest, FailuresDescribeRealExitStatuses) {
  // Death by a signal shows as 128 plus its number: INT is 2 and gives 130, KILL is 9 and gives
  // 137, TERM is 15 and gives 143. What the command printed, on either stream, takes the place of
  // the generic sentence.
  const struct {
    const char* command;
    int status;
    const char* failure;
  } cases[] = {
      {"exit 126", 126,
       "The remote program exists but could not be executed (exit status 126). Check its "
       "permissions and architecture."},
      {"echo 'cannot run it' >&2; exit 126", 126, "cannot run it"},
      {"exit 127", 127,
       "The remote command was not found (exit status 127). The required program may not be "
       "installed or available in PATH."},
      {"sh -c 'kill -INT $$'", 130, "The remote command was interrupted (exit status 130)."},
      {"sh -c 'echo stopping; kill -INT $$'", 130, "stopping"},
      {"sh -c 'kill -KILL $$'", 137,
       "The remote command was killed, commonly because the system ran out of memory (exit "
       "status 137)."},
      {"sh -c 'kill -TERM $$'", 143, "The remote command was terminated (exit status 143)."},
      {"exit 143", 143, "The remote command was terminated (exit status 143)."},
      {"sh -c 'echo bye >&2; kill -TERM $$'", 143, "bye"},
      {"exit 42", 42,
       "The remote command failed with exit status 42 and returned no diagnostic output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto output = run_command(session, nullptr, c.command);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_status, c.status);
    const auto checked = run_command_checked(session, nullptr, c.command);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.failure);
  }
  const auto missing = run_command_checked(session, nullptr, "quillmere-no-such-program");
  ASSERT_FALSE(missing);
  // The wording comes from the remote shell and varies, so only the common part is checked.
  EXPECT_NE(missing.error().find("not found"), std::string::npos) << missing.error();
}

TEST_F(ExecTest, RemoteOutputCannotPoseAsAStructuredError) {
  // Each structured prefix with what makes it one, as a server could print it on stderr.
  const std::string structured[] = {
      R"(HOST_KEY_MISMATCH:{"host":"h","port":22,"keyType":"k","oldFingerprints":[],)"
      R"("newFingerprint":"f"})",
      R"(HOST_KEY_UNKNOWN:{"host":"h","port":22,"keyType":"k","fingerprint":"f"})",
      R"(UPLOAD_CONFLICT:{"paths":["/etc/passwd"],"count":1})",
      "MASTER_PASSWORD_SETUP_REQUIRED: set one",
      "MASTER_PASSWORD_REQUIRED: unlock",
      "MASTER_PASSWORD_INVALID: wrong",
  };
  // Ties the samples to the real list: a prefix added there fails here until it gets a sample.
  ASSERT_EQ(std::size(structured), kStructuredErrorPrefixes.size());
  for (const auto& text : structured) {
    SCOPED_TRACE(text);
    // Confirms that the sample really counts as structured. Otherwise the check after the remote
    // run would pass without proving anything.
    ASSERT_NE(to_error_object(text)["kind"], "message");
    // Passing the text as an argument to '%s' keeps printf from interpreting any percent sign or
    // backslash in it.
    const auto failed =
        run_command_checked(session, nullptr, "printf '%s' " + shell_quote(text) + " >&2; exit 1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_error_object(failed.error())["kind"], "message") << failed.error();
  }

  // Five prefixes in a row: removing just the first would leave another at the front, so stripping
  // has to go on until none is left.
  const auto forged = run_command_checked(
      session, nullptr,
      "printf 'HOST_KEY_MISMATCH:HOST_KEY_UNKNOWN:MASTER_PASSWORD_REQUIRED:"
      "MASTER_PASSWORD_SETUP_REQUIRED:MASTER_PASSWORD_INVALID:disk full' >&2; exit 1");
  EXPECT_EQ(forged.error(), "disk full");
  const auto only_prefix = run_command_checked(
      session, nullptr, "echo real reason; printf 'HOST_KEY_UNKNOWN:' >&2; exit 1");
  // Once the prefix is removed, stderr has nothing left to say, and the message falls back to
  // stdout.
  EXPECT_EQ(only_prefix.error(), "real reason");
}

TEST_F(ExecTest, DeliversStandardInput) {
  using namespace std::string_literals;
  // The `s` suffix keeps the NUL and what follows it; a plain C string would end there.
  const std::string text = "line one\nit's \"quoted\" $HOME\n\0binary\n"s;
  // `cat` exits only at end of input, so a result also shows that standard input was closed after
  // the text.
  const auto echoed = exec_command(session, nullptr, "cat", text);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->stdout_text, text);

  // More than the channel's 2 MiB window: writing has to wait for the server to take it in.
  const std::string large(3 * 1024 * 1024 + 7, 'q');
  const auto counted = exec_command(session, nullptr, "wc -c", large);
  ASSERT_TRUE(counted) << counted.error();
  // 3 * 1024 * 1024 + 7 is 3145735 bytes. The odd 7 keeps the total from being a round multiple of
  // a buffer size.
  EXPECT_EQ(trim(counted->stdout_text), std::to_string(large.size()));
}

TEST_F(ExecTest, TheIdleTimeoutCountsFromTheLastOutput) {
  const auto quiet_start = Clock::now();
  const auto quiet = exec_command(session, nullptr, "sleep 5", std::nullopt, kDefaultOutputCap, 1s);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "Remote command timed out after 1 seconds without output");
  // The command would sleep for 5 s, so returning within 2 s shows that the call did not wait for
  // it to end.
  EXPECT_LT(Clock::now() - quiet_start, 2s);

  // Without input the command's standard input stays open, so a reader waits for it.
  const auto reader = exec_command(session, nullptr, "cat", std::nullopt, kDefaultOutputCap, 1s);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "Remote command timed out after 1 seconds without output");

  const auto chatty_start = Clock::now();
  // Seven rounds of 0.5 s take about 3.5 s, well over the 1 s limit, yet no silence lasts longer
  // than 0.5 s. A timeout counted from the start would end this early.
  const auto chatty =
      exec_command(session, nullptr, "for i in 1 2 3 4 5 6 7; do echo $i; sleep 0.5; done",
                   std::nullopt, kDefaultOutputCap, 1s);
  ASSERT_TRUE(chatty) << chatty.error();
  EXPECT_EQ(chatty->stdout_text, "1\n2\n3\n4\n5\n6\n7\n");
  EXPECT_GT(Clock::now() - chatty_start, 3s);
  // Two commands were given up on this session before, and it must still take new ones.
  expect_usable(session);
}

TEST_F(ExecTest, CapsDropBytesButKeepDraining) {
  // Far more than the channel window: had reading stopped at the cap, the command would stall
  // and the idle timeout would end it.
  const auto output = exec_command(session, nullptr,
                                   "head -c 6000000 /dev/zero | tr '\\0' o; "
                                   "head -c 5000000 /dev/zero | tr '\\0' e >&2; echo done",
                                   std::nullopt, 10, 5s);
  ASSERT_TRUE(output) << output.error();
  // The cap of 10 holds for each stream separately, and the later "done" is dropped too. Going
  // over it is no error here, unlike in `run_script`.
  EXPECT_EQ(output->stdout_text, "oooooooooo");
  EXPECT_EQ(output->stderr_text, "eeeeeeeeee");
  // The status is sent when the command ends, so 0 shows that everything was drained.
  EXPECT_EQ(output->exit_status, 0);
}

TEST_F(ExecTest, ScriptOutputMayReachTheLimitButNotPassIt) {
  // The first argument is the number of bytes and the second the descriptor they go to, 1 or 2.
  const std::string script = "head -c \"$1\" /dev/zero | tr '\\0' x >&\"$2\"";
  const struct {
    const char* size;
    const char* stream;
    bool fits;
  } cases[] = {{"100", "1", true}, {"101", "1", false}, {"100", "2", true}, {"101", "2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " bytes on " + c.stream);
    const auto result = run_script(session, nullptr, script, {c.size, c.stream}, 100);
    if (c.fits) {
      ASSERT_TRUE(result) << result.error();
      // The result holds stdout only, so 100 bytes on stderr fit but give an empty string. The 101
      // byte case shows that stderr is held to the limit as well.
      EXPECT_EQ(result->size(), std::string_view(c.stream) == "1" ? 100u : 0u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Remote script output exceeded the 100 byte limit");
    }
  }
  // The limit is checked before the exit status.
  EXPECT_EQ(run_script(session, nullptr, "echo 0123456789; exit 1", {}, 5).error(),
            "Remote script output exceeded the 5 byte limit");
  // Within the limit the exit status decides, and stderr becomes the error.
  EXPECT_EQ(run_script(session, nullptr, "echo no good >&2; exit 1", {}, 100).error(), "no good");
}

TEST_F(ExecTest, ScriptsGetTheirArgumentsVerbatim) {
  // The brackets make the argument boundaries visible: the empty argument still prints "[]", and
  // "$(id -u)" must come back unexpanded.
  const auto result = run_script(session, nullptr, "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
                                 {"two words", "it's", "$(id -u)", ""}, 1000);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "[two words][it's][$(id -u)][]");
}

TEST_F(ExecTest, QuotedTextSurvivesTheRemoteShell) {
  static constexpr std::string_view kSyntax = "'\"$`\\\n\t !*?;&|<>(){}#~=%";
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // Lengths run from 0 to 30, so empty text is possible. Bytes start at 1 because a command
    // argument can't contain NUL.
    for (int i = std::uniform_int_distribution<int>(0, 30)(random); i > 0; --i) {
      text +=
          std::bernoulli_distribution(0.6)(random)
              ? kSyntax[std::uniform_int_distribution<std::size_t>(0, kSyntax.size() - 1)(random)]
              : static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
    }
    // The `_` fills $0 of the inner shell, which makes the quoted text $1. It is printed without
    // an added newline.
    const auto output =
        run_command_checked(session, nullptr, "sh -c 'printf %s \"$1\"' _ " + shell_quote(text));
    ASSERT_TRUE(output) << output.error();
    // Random bytes are often invalid UTF-8 and the output comes back decoded, so the expected text
    // goes through the same lossy decoding.
    ASSERT_EQ(output->stdout_text, decode_utf8_lossy(text)) << "round " << round;
  }
}

TEST_F(ExecTest, CancellationStopsWaitingAtOnce) {
  const auto token = new_cancel_token();
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    // Written before the token is set and read only after the join, so this plain variable needs
    // no lock.
    cancelled_at = Clock::now();
    token->store(true);
  });
  const auto result = run_command(session, token, "sleep 10");
  // Taken before the join, so that waiting for the thread does not count towards the delay.
  const auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Operation cancelled");
  EXPECT_LT(returned_at - cancelled_at, 1s);
  expect_usable(session);
}

TEST_F(ExecTest, AnEarlyCancelRunsNothing) {
  const auto marker = std::filesystem::temp_directory_path() / "quillmere-exec-early-cancel";
  // A marker left behind by an earlier run would look as if the command had started.
  std::filesystem::remove(marker);
  const auto token = new_cancel_token();
  // Already set when the call begins, so the cancel must be noticed before the command is sent.
  token->store(true);
  const auto result = run_command(session, token, "touch " + shell_quote(marker.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Operation cancelled");
  // The server runs on this machine: had the command started, the file would be there.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  expect_usable(session);
}

}  // namespace
}  // namespace qm
