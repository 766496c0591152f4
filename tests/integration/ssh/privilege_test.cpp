// The privileged runners against a real OpenSSH server and real sudo: root logins, passwordless
// sudo, sudo with the stored password, and what happens when the password is wrong or missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "integration/ssh/ssh_test_env.h"
#include "ssh/exec.h"
#include "ssh/privileged.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using test::kNoPasswordSudoUser;
using test::kSudoPasswordUser;
using test::kUserPassword;

// A stand-in for the vault that counts how often it was asked.
struct StoredPassword {
  // Takes the whole Result, so a test can pose as a vault that holds a password, holds none, or
  // fails outright.
  explicit StoredPassword(Result<std::optional<std::string>> stored) : answer(std::move(stored)) {}

  Result<std::optional<std::string>> answer;
  // Adds up over every lookup made from this object, so a test that hands it to three runners
  // reads their total.
  int calls = 0;
  std::string asked_for;

  // The returned function captures this object by pointer, so the StoredPassword has to outlive
  // the runner call that uses it. Calling lookup() again gives another function that feeds the
  // same counter.
  SudoPasswordLookup lookup() {
    return [this](const std::string& profile_id) {
      ++calls;
      asked_for = profile_id;
      return answer;
    };
  }
};

// Turns an unexpected success into readable text, so a comparison with an expected error fails
// with "<succeeded>" and error() is never called on a result that holds a value.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "<succeeded>" : result.error();
}

// The lookup gives the same answer for any id, so the value itself is arbitrary; it only has to
// arrive unchanged in asked_for.
constexpr const char* kProfileId = "profile-under-test";

class PrivilegeTest : public test::RemoteTest {};

// Who the privileged runners end up as, and through which door.
TEST_F(PrivilegeTest, EachLoginReachesRootItsOwnWay) {
  // One row per way of reaching root. The lookup count is the total for the three runners below: 3
  // means each asked once, 0 means the stored password was never consulted.
  const struct {
    const char* user;
    std::optional<std::string> stored;
    const char* sudo_user;  // "" when sudo was not involved
    int lookups;
  } cases[] = {
      {"root", std::nullopt, "", 0},
      {kNoPasswordSudoUser, std::nullopt, kNoPasswordSudoUser, 0},
      {kSudoPasswordUser, kUserPassword, kSudoPasswordUser, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto session = login(c.user);
    StoredPassword stored{c.stored};
    // sudo sets SUDO_USER to the calling user, and ${SUDO_USER-} expands to nothing when it is
    // unset. A root login therefore prints "[]" and then 0, while a sudo run prints the login name
    // in the brackets and then 0.
    const std::string who = std::string("[") + c.sudo_user + "]\n0\n";

    const auto command = run_privileged(session, nullptr, kProfileId, stored.lookup(),
                                        R"(echo "[${SUDO_USER-}]"; id -u)");
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->stdout_text, who);

    // The input spans two lines and contains a quote. An exact match shows that cat received just
    // these bytes, with no sudo password mixed in and nothing lost.
    const auto with_input =
        run_privileged_input(session, nullptr, kProfileId, stored.lookup(),
                             R"(cat; echo "[${SUDO_USER-}]"; id -u)", "given input\nit's\n");
    ASSERT_TRUE(with_input) << with_input.error();
    EXPECT_EQ(with_input->stdout_text, "given input\nit's\n" + who);

    // Reading /etc/shadow fails for the plain users, which is what makes the run escalate.
    const auto script = run_script_escalating(
        session, nullptr, kProfileId, stored.lookup(),
        R"(cat /etc/shadow >/dev/null && echo "[${SUDO_USER-}]" && id -u && printf '%s\n' "$1")",
        {"it's $1"}, 1000);
    ASSERT_TRUE(script) << script.error();
    // The argument holds a space, a quote and a dollar sign; getting it back literally shows it
    // reached the script as one word and was not expanded again. The && chain prints nothing in a
    // run that cannot read the file, so only the root run contributes output.
    EXPECT_EQ(*script, who + "it's $1\n");

    EXPECT_EQ(stored.calls, c.lookups);
    if (c.lookups > 0) {
      EXPECT_EQ(stored.asked_for, kProfileId);
    }
  }
}

TEST_F(PrivilegeTest, FailuresAndCapsOfThePrivilegedCommandItself) {
  auto session = login(kSudoPasswordUser);
  StoredPassword stored{std::optional<std::string>(kUserPassword)};
  const auto failed =
      run_privileged(session, nullptr, kProfileId, stored.lookup(), "echo nope >&2; exit 4");
  ASSERT_FALSE(failed);
  // The error is the command's stderr without its trailing newline, and the exit status 4 is not
  // mentioned when there is such text.
  EXPECT_EQ(failed.error(), "nope");

  const auto capped =
      run_privileged(session, nullptr, kProfileId, stored.lookup(), "printf 0123456789", 5);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->stdout_text, "012345");  // one byte past the cap shows it ran over

  // With nothing on stderr to quote, the error falls back to a sentence that names the exit
  // status.
  const auto input_failed = run_privileged_input(session, nullptr, kProfileId, stored.lookup(),
                                                 "cat >/dev/null; exit 5", "data");
  ASSERT_FALSE(input_failed);
  EXPECT_EQ(input_failed.error(),
            "The remote command failed with exit status 5 and returned no diagnostic output.");
}

TEST_F(PrivilegeTest, AWrongStoredPasswordIsRejectedAndNothingRuns) {
  auto session = login(kSudoPasswordUser);
  // A password accepted a moment ago on the same connection must not vouch for a wrong one.
  StoredPassword right{std::optional<std::string>(kUserPassword)};
  ASSERT_TRUE(run_privileged_input(session, nullptr, kProfileId, right.lookup(), "cat", "x"));
  ASSERT_TRUE(run_script_escalating(session, nullptr, kProfileId, right.lookup(),
                                    "cat /etc/shadow >/dev/null", {}, 1000));

  StoredPassword stored{std::optional<std::string>("not-the-password")};
  const auto marker = std::filesystem::temp_directory_path() / "quillmere-privilege-wrong-pw";
  // A marker left by an earlier run would make the final check fail although nothing ran this
  // time.
  std::filesystem::remove(marker);
  const std::string touch = "touch " + shell_quote(marker.string());

  const auto command = run_privileged(session, nullptr, kProfileId, stored.lookup(), touch);
  const auto with_input =
      run_privileged_input(session, nullptr, kProfileId, stored.lookup(), touch + "; cat", "x");
  const auto script = run_script_escalating(session, nullptr, kProfileId, stored.lookup(),
                                            "cat /etc/shadow >/dev/null && " + touch, {}, 1000);
  // Going through error_of lets all three runners be checked even if one of them wrongly
  // succeeded.
  for (const std::string& error : {error_of(command), error_of(with_input), error_of(script)}) {
    EXPECT_EQ(error, kSudoPasswordRejected);
  }
  // The server shares this machine's file system, so a touch that ran remotely would be visible
  // here.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(PrivilegeTest, WithoutAStoredPasswordEachRunnerSaysWhatToDo) {
  auto session = login(kSudoPasswordUser);
  // A missing value and a present but empty one have to lead to the same errors.
  const Result<std::optional<std::string>> answers[] = {std::optional<std::string>(),
                                                        std::optional<std::string>("")};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer->has_value() ? "empty password" : "no password");
    StoredPassword stored{answer};
    // This runner reports a different constant from the two below, so the expectations cannot be
    // merged into one.
    EXPECT_EQ(run_privileged(session, nullptr, kProfileId, stored.lookup(), "id -u").error(),
              kSudoPasswordMissing);
    EXPECT_EQ(
        run_privileged_input(session, nullptr, kProfileId, stored.lookup(), "cat", "x").error(),
        kSudoPasswordNeeded);
    EXPECT_EQ(run_script_escalating(session, nullptr, kProfileId, stored.lookup(),
                                    "cat /etc/shadow", {}, 1000)
                  .error(),
              kSudoPasswordNeeded);
    // The object is new in each round, so the count starts at zero; 3 means every runner asked
    // once before giving up.
    EXPECT_EQ(stored.calls, 3);
  }

  // A vault that cannot answer ends the call with its own reason.
  StoredPassword locked{fail("MASTER_PASSWORD_REQUIRED: Unlock the credential vault first.")};
  EXPECT_EQ(run_privileged(session, nullptr, kProfileId, locked.lookup(), "id -u").error(),
            "MASTER_PASSWORD_REQUIRED: Unlock the credential vault first.");
}

TEST_F(PrivilegeTest, ScriptsEscalateOnlyForLackOfPermission) {
  auto session = login(kSudoPasswordUser);
  StoredPassword stored{std::optional<std::string>(kUserPassword)};

  // This script fails with exit status 2 for a reason unrelated to permissions, so its own stderr
  // comes back and the vault is not asked.
  const auto broken = run_script_escalating(session, nullptr, kProfileId, stored.lookup(),
                                            "echo broken >&2; exit 2", {}, 1000);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "broken");
  EXPECT_EQ(stored.calls, 0);

  // Escalated, the second run's own failure is what counts.
  const auto still = run_script_escalating(
      session, nullptr, kProfileId, stored.lookup(),
      "cat /etc/shadow >/dev/null || exit 1; echo 'still failing' >&2; exit 3", {}, 1000);
  // As the plain user, cat is refused and the script exits with 1, which triggers the single
  // lookup. As root, cat succeeds and the script goes on to its own message and exit status 3.
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(), "still failing");
  EXPECT_EQ(stored.calls, 1);

  // So is its output limit.
  const auto large = run_script_escalating(session, nullptr, kProfileId, stored.lookup(),
                                           "cat /etc/shadow >/dev/null && echo 0123456789", {}, 5);
  // echo writes 11 bytes against a limit of 5. Here that is an error, whereas run_privileged
  // succeeds and returns the shortened output.
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "Remote script output exceeded the 5 byte limit");
}

TEST_F(PrivilegeTest, ThePasswordNeverAppearsInTheProcessList) {
  auto session = login(kSudoPasswordUser);
  StoredPassword stored{std::optional<std::string>(kUserPassword)};
  std::atomic<bool> running{true};
  // Only the watcher writes to this while it runs, and the test reads it after join(), so it needs
  // no lock; the flag is atomic because both threads use it at once.
  std::vector<std::string> snapshots;
  // The server runs on this machine, so its processes are ours to list.
  std::thread watcher([&] {
    while (running.load()) {
      // -ww lifts the width limit, since a shortened command line could hide the password or a
      // marker.
      snapshots.push_back(test::run_shell("ps -e -ww -o args="));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The sleep keeps each remote command alive for 1.5 seconds, long enough for the watcher, which
  // pauses 50 ms between listings, to catch it many times.
  const auto command = run_privileged(session, nullptr, kProfileId, stored.lookup(),
                                      "sleep 1.5; echo quillmere-marker-command");
  const auto with_input = run_privileged_input(session, nullptr, kProfileId, stored.lookup(),
                                               "sleep 1.5; cat; echo quillmere-marker-input", "");
  const auto script = run_script_escalating(
      session, nullptr, kProfileId, stored.lookup(),
      "cat /etc/shadow >/dev/null && sleep 1.5 && echo \"$1\"", {"quillmere-marker-script"}, 1000);
  // Stop and join before the first ASSERT: a failing one returns from the test, and destroying a
  // thread that is still joinable terminates the whole program.
  running.store(false);
  watcher.join();
  ASSERT_TRUE(command) << command.error();
  ASSERT_TRUE(with_input) << with_input.error();
  ASSERT_TRUE(script) << script.error();

  for (const char* marker :
       {"quillmere-marker-command", "quillmere-marker-input", "quillmere-marker-script"}) {
    EXPECT_TRUE(std::ranges::any_of(
        snapshots,
        [&](const std::string& listing) { return listing.find(marker) != std::string::npos; }))
        << marker << " never showed up, so the listing proves nothing";
  }
  for (const auto& listing : snapshots) {
    // ASSERT stops at the first listing that contains the password instead of printing every later
    // one as well.
    ASSERT_EQ(listing.find(kUserPassword), std::string::npos) << listing;
  }
}

}  // namespace
}  // namespace qm
