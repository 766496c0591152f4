// The administration screens on a booted Debian 12 server (plain profile, ufw installed and
// inactive), through the command table the front ends use: disk usage, the security snapshot,
// quick actions, ufw and authorized keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

#include "booted/screens/booted_commands.h"
#include "core/error_object.h"
#include "ssh/privileged.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using testing::Contains;
using testing::HasSubstr;

// Runs the disk, security, quick action, firewall and key commands on a live server and compares
// the replies with what the server itself shows. Two channels work side by side: call goes through
// the dispatcher like a front end, while server().run bypasses the app to prepare state, observe
// it and clean up. A test first saves a profile, because its id is the serverId the commands need.
// The sessions opened by call are dropped when the fixture is destroyed, and tests put back the
// server state they changed.
class BootedAdministration : public test::OnTestServer<test::TestServerProfile::Plain>,
                             public test::BootedCommands {
 protected:
  std::string root() { return profile(server(), "root"); }
  // Turns the exception of a failed run into false, so a test can assert reachability right after
  // a risky change and report which change broke it.
  bool answers_ssh() {
    try {
      return server().run("echo up") == "up\n";
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(BootedAdministration, DiskSnapshotFindsA200MegabyteFileAndMeasuresVarLog) {
  // fallocate reserves the blocks without writing 200 MB of data, so the file is made quickly and
  // still counts as used space. The spaces in both names check that paths are not cut at white
  // space.
  server().run("mkdir -p '/srv/media files' && fallocate -l 200M '/srv/media files/big video.mkv'");
  const std::string id = root();
  const auto reply = call("get_disk_snapshot", {{"serverId", id}, {"operationId", "disk-1"}});
  // Removed before the first assertion, so a failing one does not leave the big file behind.
  server().run("rm -rf '/srv/media files'");
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  const Json& snapshot = reply.body;
  // The list is expected biggest first, so the new file has to be at index 0. Its size of 200 MiB
  // is 209715200 bytes.
  const Json& biggest = snapshot["largestFiles"][0];
  EXPECT_EQ(biggest["path"], "/srv/media files/big video.mkv");
  EXPECT_EQ(biggest["sizeBytes"], 200u * 1024 * 1024);
  // The bound is a Unix time in seconds from late 2023, enough to catch a zero or a badly parsed
  // time.
  EXPECT_GT(biggest["modifiedAt"].get<std::int64_t>(), 1'700'000'000);
  // Counted although the server's root is an overlay, where du -x would see the folders only.
  Json srv;
  // srv stays null when the folder is not listed, and the conversion to a number below then fails
  // the test.
  for (const auto& folder : snapshot["largestDirs"]) {
    if (folder["path"] == "/srv/media files") srv = folder;
  }
  // A lower bound and not an exact size, since the folder's own blocks may be counted on top of
  // the file's.
  EXPECT_GE(srv["sizeBytes"].get<std::uint64_t>(), 200u * 1024 * 1024) << snapshot["largestDirs"];
  bool has_root = false;
  for (const auto& mount : snapshot["mounts"]) has_root = has_root || mount["mount"] == "/";
  EXPECT_TRUE(has_root) << snapshot["mounts"];
  // Without Docker figures the field is null, which a reader can tell apart from a usage of zero.
  EXPECT_TRUE(snapshot["dockerUsage"].is_null());

  const auto varlog = call("get_disk_varlog", {{"serverId", id}});
  ASSERT_TRUE(varlog.ok) << varlog.body.dump();
  ASSERT_FALSE(varlog.body.empty());
  EXPECT_EQ(varlog.body[0]["path"], "/var/log");  // the whole folder is the biggest
  EXPECT_GT(varlog.body[0]["sizeBytes"].get<std::uint64_t>(), 1024u * 1024)
      << "the journal's files count";
}

TEST_F(BootedAdministration, SecuritySnapshotShowsThePendingUpgradeAndARequestedReboot) {
  // A login without sudo is used on purpose: the snapshot has to work without root.
  const std::string id = profile(server(), test::kNoSudoUser);
  auto reply = call("get_security_snapshot", {{"serverId", id}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body["updates"], 1) << "demo 2.0 waits in the local repository";
  EXPECT_EQ(reply.body["securityUpdates"], 0);
  EXPECT_EQ(reply.body["rebootRequired"], false);
  EXPECT_EQ(reply.body["packageUpdatesAvailable"], true);
  EXPECT_FALSE(reply.body["lastPackageUpdate"].is_null());
  const std::string kernel = server().run("uname -r");
  // uname ends its output with a line feed, which is cut off before the comparison.
  EXPECT_EQ(reply.body["kernelVersion"], kernel.substr(0, kernel.size() - 1));

  // The marker counts by its existence, so an empty file is enough.
  server().run("touch /var/run/reboot-required");
  reply = call("get_security_snapshot", {{"serverId", id}});
  server().run("rm -f /var/run/reboot-required");
  EXPECT_EQ(reply.body["rebootRequired"], true);
}

TEST_F(BootedAdministration, QuickActionsRunAsRootAndRestartingSshKeepsTheConnection) {
  const std::string id = profile(server(), test::kNoSudoUser);
  // For a failed command the reply's body is the error object itself, so it can be compared as a
  // whole.
  EXPECT_EQ(call("run_quick_action", {{"serverId", id}, {"action", "update-index"}}).body,
            to_error_object(std::string(kSudoPasswordMissing)));

  const std::string admin = profile(server(), "qm-sudo-nopw");
  auto reply = call("run_quick_action", {{"serverId", admin}, {"action", "update-index"}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  // A successful action returns the command's output as a plain string, while a failed one returns
  // an object with a message, as the next step shows.
  EXPECT_THAT(reply.body.get<std::string>(), HasSubstr("Reading package lists"));

  // A container may not drop the kernel's caches: the failure comes back as an error.
  reply = call("run_quick_action", {{"serverId", admin}, {"action", "clear-cache"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.body["message"].get<std::string>(), HasSubstr("Read-only file system"));

  // The main process id is the evidence of the restart: the service is active before and after,
  // but a new sshd has another id.
  const std::string before = server().run("systemctl show -p MainPID --value ssh.service");
  reply = call("run_quick_action", {{"serverId", admin}, {"action", "restart-ssh"}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  std::string after = before;
  // Up to 50 rounds of 200 ms give the restart about ten seconds plus the time of the calls. When
  // a call throws, after keeps its old value and the loop tries again.
  for (int i = 0; i < 50 && after == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    try {
      after = server().run("systemctl show -p MainPID --value ssh.service");
    } catch (const std::exception&) {
      // between the old sshd's end and the new one's start, a new login is refused
    }
  }
  EXPECT_NE(after, before) << "sshd restarted";
  // The cached session survived the restart.
  reply = call("get_security_snapshot", {{"serverId", admin}});
  EXPECT_TRUE(reply.ok) << reply.body.dump();

  // Reboot and shutdown are scheduled a minute ahead; cancel them before they happen.
  for (const char* action : {"reboot", "shutdown"}) {
    reply = call("run_quick_action", {{"serverId", admin}, {"action", action}});
    // Reading the schedule and cancelling it share one command that runs before the assertions; a
    // failed assertion in between would leave the server about to go down.
    const std::string scheduled = server().run("cat /run/systemd/shutdown/scheduled; shutdown -c");
    ASSERT_TRUE(reply.ok) << reply.body.dump();
    // The names differ for one of the two: the shutdown action is scheduled by systemd as
    // poweroff.
    EXPECT_THAT(scheduled, HasSubstr(std::string("MODE=") +
                                     (action == std::string("reboot") ? "reboot" : "poweroff")));
    EXPECT_THAT(scheduled, HasSubstr("WALL_MESSAGE=Scheduled by Quillmere"));
  }
  EXPECT_TRUE(answers_ssh());
}

TEST_F(BootedAdministration, UfwEnablesOnlyWithSshAllowedAndFiltersPorts) {
  const std::string id = profile(server(), "qm-sudo-nopw");  // no /usr/sbin on its PATH
  auto reply = call("get_firewall", {{"serverId", id}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  // Comparing the dumped text checks the order of the keys along with their values.
  EXPECT_EQ(reply.body.dump(), R"({"provider":"ufw","enabled":false,"rules":[],"sshPort":22})");

  // Nothing allows SSH yet and ufw drops what it does not allow: enabling would lock us out.
  reply = call("firewall_action", {{"serverId", id}, {"action", "enable"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.body["message"].get<std::string>(), HasSubstr("port 22/tcp"));
  // The refusal has to come before any change, so the server's own status is asked as well.
  EXPECT_THAT(server().run("ufw status"), HasSubstr("inactive"));

  // Both ports need a listener first. tcp_connects answers false for a closed port too, so without
  // one a blocked port would prove nothing about the firewall.
  test::listen_on_server(server(), 8081);
  test::listen_on_server(server(), 8082);
  // The order matters: port 22 must be allowed before enable, which was refused just above. The
  // changes for 22 and 8082 name no protocol, and the listing below shows 8082/tcp, so tcp is what
  // a missing protocol means here.
  for (Json change : {Json{{"action", "allow"}, {"port", 22}}, Json{{"action", "enable"}},
                      Json{{"action", "allow"}, {"port", 8081}, {"protocol", "tcp"}},
                      Json{{"action", "deny"}, {"port", 8082}, {"source", "10.231.0.0/16"}}}) {
    change["serverId"] = id;
    reply = call("firewall_action", change);
    ASSERT_TRUE(reply.ok) << change.dump() << reply.body.dump();
    // Checked after each change and not once at the end, so a lockout is pinned to the change that
    // caused it.
    ASSERT_TRUE(answers_ssh()) << change.dump();
  }
  reply = call("get_firewall", {{"serverId", id}});
  EXPECT_EQ(reply.body["enabled"], true);
  EXPECT_THAT(reply.body["rules"], Contains(HasSubstr("8081/tcp")));
  // AllOf asks for a single rule holding the port, the verdict and the source; three separate
  // rules with one part apiece would not match.
  EXPECT_THAT(reply.body["rules"],
              Contains(testing::AllOf(HasSubstr("8082/tcp"), HasSubstr("DENY IN"),
                                      HasSubstr("10.231.0.0/16"))));
  EXPECT_TRUE(test::tcp_connects(server().host(), 8081));
  // ufw drops denied packets without an answer, so this probe is expected to wait out its 1500 ms.
  EXPECT_FALSE(test::tcp_connects(server().host(), 8082));

  reply = call("firewall_action", {{"serverId", id}, {"action", "disable"}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  // The same port accepts once the firewall is off, which shows that the listener was there and
  // the filter had blocked it.
  EXPECT_TRUE(test::tcp_connects(server().host(), 8082));
  EXPECT_EQ(call("get_firewall", {{"serverId", id}}).body["enabled"], false);
  // Disabling keeps the stored rules, so they are reset for the next user of this server. The
  // force flag skips the confirmation prompt.
  server().run("ufw --force reset >/dev/null");
  EXPECT_TRUE(answers_ssh());
}

TEST_F(BootedAdministration, AuthorizedKeysAddListLogInWithAndRemove) {
  const std::string user = test::kNoSudoUser;
  const std::string home = "/home/" + user;
  const std::string id = profile(server(), user);
  test::TempDir local;
  const std::string new_key = (local.path() / "id_new").string();
  // The empty passphrase lets the key be used unattended. Its comment x is a placeholder, dropped
  // when the public line is put together below.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ecdsa -N '' -C x -f '" + new_key + "'").c_str()), 0);
  std::ifstream pub(new_key + ".pub");
  std::string type, blob;
  // Reading by words stops at white space, so the type and the key data are taken and the comment
  // is left.
  pub >> type >> blob;
  // A comment no shell may read as code.
  const std::string public_line = type + " " + blob + " it's \"$(touch /tmp/pwned)\" `id`";

  auto reply = call("get_authorized_keys", {{"serverId", id}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  ASSERT_EQ(reply.body.size(), 1u);
  EXPECT_EQ(reply.body[0]["inUse"], true) << "this profile logs in with the server's client key";

  // The key is added twice and both calls must succeed, but the count below still has to be 1: a
  // line already present is not written again.
  for (int i = 0; i < 2; ++i) {
    reply =
        call("authorized_key_action", {{"serverId", id}, {"action", "add"}, {"key", public_line}});
    ASSERT_TRUE(reply.ok) << reply.body.dump();
  }
  // F takes the line literally and x asks for a match of the whole line, so the quotes, dollar
  // sign and backquotes are compared as they stand. The double dash ends the options.
  EXPECT_EQ(server().run("grep -cFx -- " + shell_quote(public_line) + " " + home +
                         "/.ssh/authorized_keys"),
            "1\n");
  EXPECT_EQ(server().run("test -e /tmp/pwned && echo yes || echo no"), "no\n");

  // Log in with the new key: its profile sees it listed as the key in use.
  const std::string by_new_key = profile(server(), user, new_key);
  reply = call("get_authorized_keys", {{"serverId", by_new_key}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  ASSERT_EQ(reply.body.size(), 2u);
  // The listing follows the file, so the added key comes second. Its comment is the whole rest of
  // the line, spaces and quotes included.
  EXPECT_EQ(reply.body[1]["key"], public_line);
  EXPECT_EQ(reply.body[1]["kind"], "ecdsa-sha2-nistp256");
  EXPECT_EQ(reply.body[1]["comment"], "it's \"$(touch /tmp/pwned)\" `id`");
  EXPECT_THAT(reply.body[1]["fingerprint"].get<std::string>(), testing::StartsWith("SHA256:"));
  // The mark belongs to the profile that asks: the same file marked the first key for the other
  // profile and now marks the second.
  EXPECT_EQ(reply.body[1]["inUse"], true);
  EXPECT_EQ(reply.body[0]["inUse"], false);

  reply =
      call("authorized_key_action", {{"serverId", id}, {"action", "remove"}, {"key", public_line}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  // An open session would keep answering after the key is gone, so the connections are dropped to
  // force a new login.
  drop_all_connections();
  EXPECT_FALSE(call("get_authorized_keys", {{"serverId", by_new_key}}).ok)
      << "the key no longer logs in";
  // The file must still be readable and writable by its owner alone after the additions and the
  // removal.
  EXPECT_EQ(server().run("stat -c %a " + home + "/.ssh/authorized_keys"), "600\n");
}

TEST_F(BootedAdministration, AuthorizedKeysEdgesOfTheFile) {
  const std::string user = "qm-sudo-nopw";
  const std::string file = "/home/" + user + "/.ssh/authorized_keys";
  const std::string id = profile(server(), user);
  ASSERT_TRUE(call("get_authorized_keys", {{"serverId", id}}).ok);  // connected, then the file goes
  const std::string saved = server().run("cat " + file);
  // From here a new login by this user's key would fail, so the app calls depend on the session
  // opened above staying up.
  server().run("mv " + file + " /root/saved_keys && chown -R root /root/saved_keys");

  // No file: an empty list; removing changes nothing; adding creates it owner-only.
  auto reply = call("get_authorized_keys", {{"serverId", id}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_TRUE(reply.body.empty());
  EXPECT_TRUE(
      call("authorized_key_action", {{"serverId", id}, {"action", "remove"}, {"key", "x"}}).ok);
  EXPECT_EQ(server().run("test -e " + file + " && echo yes || echo no"), "no\n");

  // A last line without its line feed that ssh-keygen cannot read: listed around, never fused.
  const std::string first = saved.substr(0, saved.find('\n'));
  // The file gets four lines: the login key, a note, a blank line and the broken key. The user has
  // to own it, since the app edits it under that login.
  server().run("printf '%s\\n# note\\n\\nssh-ed25519 AAAAbroken' " + shell_quote(first) + " > " +
               file + " && chown " + user + " " + file);
  reply = call("get_authorized_keys", {{"serverId", id}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  // The note, the blank line and the broken key are left out of the list, but they do not turn the
  // reply into an error.
  ASSERT_EQ(reply.body.size(), 1u);
  const std::string added =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIt1EKkDWqvLjNIP2k1k7I4HWNqnrgjSEmvfrI/ENq5s added";
  ASSERT_TRUE(
      call("authorized_key_action", {{"serverId", id}, {"action", "add"}, {"key", added}}).ok);
  // The open last line must be ended before the new key is appended; otherwise the two would run
  // together as AAAAbrokenssh-ed25519 and the new key would be lost.
  EXPECT_EQ(server().run("tail -n 2 " + file), "ssh-ed25519 AAAAbroken\n" + added + "\n");

  // A copy that cannot be written leaves the file as it was.
  server().run("chmod 500 /home/" + user + "/.ssh");
  // Mode 500 takes the right to create files in the folder away from its owner, so the new copy
  // has no place to go. The mode is restored before the expectations, as the next removal needs
  // it.
  reply = call("authorized_key_action", {{"serverId", id}, {"action", "remove"}, {"key", added}});
  server().run("chmod 700 /home/" + user + "/.ssh");
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(server().run("cat " + file), HasSubstr(added));

  reply = call("authorized_key_action", {{"serverId", id}, {"action", "remove"}, {"key", added}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  // Only the matching key goes. The note, the blank line and the unreadable key stay in place, the
  // last now with the line feed it gained when the key was added.
  EXPECT_EQ(server().run("cat " + file), first + "\n# note\n\nssh-ed25519 AAAAbroken\n");
  // Puts the original file back and returns it to the user, who lost ownership when it was moved
  // aside.
  server().run("mv /root/saved_keys " + file + " && chown " + user + " " + file);
}

}  // namespace
}  // namespace qm
