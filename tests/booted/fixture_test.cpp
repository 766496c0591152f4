// The test servers themselves: each profile boots to a running systemd with the tools it
// promises, the four logins behave as their names say, a restart gives a clean server, and a
// second start reuses the image the first one prepared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ssh/exec.h"
#include "support/test_server.h"

namespace qm {
namespace {

using test::LoginBy;
using test::TestServerProfile;
using testing::HasSubstr;

template <TestServerProfile P>
struct ProfileTag {
  static constexpr TestServerProfile kProfile = P;
};

template <class Tag>
class ServerProfiles : public test::OnTestServer<Tag::kProfile> {};

struct ProfileNames {
  template <class Tag>
  static std::string GetName(int) {
    return test::profile_name(Tag::kProfile);
  }
};

using AllProfiles =
    testing::Types<ProfileTag<TestServerProfile::Plain>, ProfileTag<TestServerProfile::Firewalld>,
                   ProfileTag<TestServerProfile::Docker>>;
TYPED_TEST_SUITE(ServerProfiles, AllProfiles, ProfileNames);

TYPED_TEST(ServerProfiles, BootToARunningSystemThatKnowsItsName) {
  auto& server = this->server();
  EXPECT_EQ(server.run("systemctl is-system-running"), "running\n");
  EXPECT_EQ(server.run("hostname"), server.name() + "\n");
  // sudo resolves the host's own name on every call.
  EXPECT_EQ(server.run("getent hosts " + server.name() + " | cut -f1 -d' '"), "127.0.1.1\n");
  EXPECT_EQ(server.run(". /etc/os-release; echo \"$PRETTY_NAME\""),
            "Debian GNU/Linux 12 (bookworm)\n");
  // The ticker writes to the journal every two seconds.
  EXPECT_EQ(server.run("systemctl is-active ticker.service"), "active\n");
  EXPECT_THAT(server.run("sleep 2.5; journalctl -u ticker.service -o cat --no-pager"),
              HasSubstr("tick 1\n"));
  // APT works offline: `demo` 1.0 installed with 2.0 offered, `extra` available.
  EXPECT_THAT(server.run("apt-get -qq update && apt list --upgradable 2>/dev/null"),
              HasSubstr("demo/unknown 2.0 all [upgradable from: 1.0]"));
  EXPECT_EQ(server.run("demo"), "demo 1.0\n");
  EXPECT_EQ(server.run("dpkg-query -W -f='${Status}' extra 2>&1 || true"),
            "dpkg-query: no packages found matching extra\n");
  EXPECT_THAT(server.run("apt-cache policy extra"), HasSubstr("Candidate: 1.0"));
  EXPECT_THAT(server.run("crontab -l 2>&1 || true"), HasSubstr("no crontab for root"));
}

TYPED_TEST(ServerProfiles, OfferTheirFirewallAndContainerTools) {
  auto& server = this->server();
  const auto has = [&](const std::string& tool) {
    return server.run("command -v " + tool + " >/dev/null && echo yes || echo no") == "yes\n";
  };
  const TestServerProfile profile = TypeParam::kProfile;
  const bool firewalld = profile == TestServerProfile::Firewalld;
  const bool docker = profile == TestServerProfile::Docker;
  EXPECT_EQ(has("ufw"), !firewalld);
  EXPECT_EQ(has("firewall-cmd"), firewalld);
  EXPECT_EQ(has("docker"), docker);
  if (firewalld) {
    EXPECT_EQ(server.run("firewall-cmd --state"), "running\n");
  } else {
    // Installed as Debian leaves it: present, not enabled.
    EXPECT_EQ(server.run("ufw status"), "Status: inactive\n");
  }
  if (docker) {
    EXPECT_EQ(server.run("docker run --rm busybox echo hello from busybox"),
              "hello from busybox\n");
    EXPECT_THAT(server.run("docker compose version"), HasSubstr("Docker Compose version 2."));
    EXPECT_THAT(server.run("docker-compose version"), HasSubstr("Docker Compose version 2."));
    // Containers' cgroups stay below the server's own, which its teardown removes from the host.
    EXPECT_THAT(server.run("id=$(docker run -d busybox sleep 60)"
                           " && cat /proc/$(docker inspect -f '{{.State.Pid}}' $id)/cgroup"
                           " && docker rm -f $id >/dev/null"),
                HasSubstr(":pids:/quillmere-" + server.name() + "/docker/"));
  }
}

class ServerLogins : public test::OnTestServer<TestServerProfile::Plain> {};

// Who each login is and what sudo says to it, by key and by password.
TEST_F(ServerLogins, EachUserLogsInAsIntended) {
  const struct {
    const char* user;
    const char* sudo_without_password;  // what `sudo -n true` says
    const char* sudo_with_password;     // what `sudo -S true` says given the user's password
  } cases[] = {
      {"root", "", ""},
      {test::kNoPasswordSudoUser, "", ""},
      {test::kSudoPasswordUser, "sudo: a password is required\n", ""},
      {test::kNoSudoUser, "sudo: a password is required\n",
       "qm-nosudo is not in the sudoers file.\n"},
  };
  for (const auto& c : cases) {
    for (const LoginBy by : {LoginBy::Key, LoginBy::Password}) {
      SCOPED_TRACE(std::string(c.user) + (by == LoginBy::Key ? " by key" : " by password"));
      if (c.user == std::string("root") && by == LoginBy::Password) continue;  // see below
      auto session = login(c.user, by);
      const auto who = run_command_checked(session, nullptr, "id -un");
      ASSERT_TRUE(who) << who.error();
      EXPECT_EQ(who->stdout_text, std::string(c.user) + "\n");

      const auto without = run_command(session, nullptr, "sudo -n true");
      ASSERT_TRUE(without) << without.error();
      EXPECT_EQ(without->stderr_text, c.sudo_without_password);
      if (c.user == std::string("root")) continue;
      const auto with =
          exec_command(session, nullptr, "sudo -S -p '' true", server().password(c.user) + "\n");
      ASSERT_TRUE(with) << with.error();
      EXPECT_EQ(with->stderr_text, c.sudo_with_password);
    }
  }
}

TEST_F(ServerLogins, RootLogsInByKeyOnly) {
  // Debian's sshd refuses root's password, even when root has one.
  server().run("echo 'root:Root-password-1' | chpasswd");
  SessionSources sources = home().sources();
  sources.lookup_secret = [](const std::string&, SecretKind) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("Root-password-1");
  };
  const auto by_password =
      establish_session(home().profile("root", LoginBy::Password), sources, nullptr);
  server().run("usermod -p '*' root");
  ASSERT_FALSE(by_password);
  EXPECT_THAT(by_password.error(), HasSubstr("Password authentication failed"));
  EXPECT_NO_THROW(login("root", LoginBy::Key));
}

TEST_F(ServerLogins, UsersGetDebiansPathWithoutTheSbinFolders) {
  // As on any Debian server: a user's login shell does not find ufw, root's does.
  auto session = login(test::kNoSudoUser, LoginBy::Key);
  const auto path = run_command_checked(session, nullptr, "echo \"$PATH\"; command -v ufw || true");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->stdout_text, "/usr/local/bin:/usr/bin:/bin:/usr/games\n");
  EXPECT_EQ(server().run("command -v ufw"), "/usr/sbin/ufw\n");
}

TEST_F(ServerLogins, ARestartGivesACleanServerWithTheSameKeys) {
  server().run("touch /root/left-behind && systemctl stop ticker.service");
  server().restart();
  // The host keys stayed, or OpenSSH would refuse to run this.
  EXPECT_EQ(server().run("ls /root/left-behind 2>&1 || true"),
            "ls: cannot access '/root/left-behind': No such file or directory\n");
  EXPECT_EQ(server().run("systemctl is-active ticker.service"), "active\n");
  auto session = login(test::kSudoPasswordUser, LoginBy::Password);
  EXPECT_TRUE(run_command_checked(session, nullptr, "true"));
}

TEST_F(ServerLogins, ASecondServerRunsBesideTheFirstFromTheSameImage) {
  test::TestServer second(TestServerProfile::Plain);
  EXPECT_FALSE(second.built_image());
  EXPECT_EQ(second.image(), server().image());
  EXPECT_NE(second.name(), server().name());
  EXPECT_NE(second.host(), server().host());
  EXPECT_EQ(second.run("hostname"), second.name() + "\n");
  EXPECT_EQ(server().run("hostname"), server().name() + "\n");
}

}  // namespace
}  // namespace qm
