// Logins through a real ssh-agent the test starts, against the real OpenSSH test server.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "integration/ssh/ssh_test_env.h"
#include "ssh/ssh_agent.h"
#include "support/scoped_env.h"

namespace qm {
namespace {

using test::run_shell;
using test::SshServer;
using test::SshTestEnv;

// An ssh-agent on a socket of its own, ended with the test.
class Agent {
 public:
  // Starts the agent and reads its pid from the shell assignments that `-s` makes it print. The
  // marker "SSH_AGENT_PID=" is 14 characters long, so for "SSH_AGENT_PID=4242; export ..." the
  // substring starts at "4242" and stoi stops at the semicolon.
  Agent() {
    const std::string out = run_shell("ssh-agent -s -a " + socket().string());
    const auto at = out.find("SSH_AGENT_PID=");
    m_pid = std::stoi(out.substr(at + 14));
  }
  // ssh-agent -a runs in the background, not as this process's child: there is nothing to wait for.
  ~Agent() { ::kill(m_pid, SIGTERM); }
  std::filesystem::path socket() const { return m_dir.path() / "agent.sock"; }
  // A new key the server does not know, or an existing one.
  void add_new_key(const std::string& name) {
    const auto file = m_dir.path() / name;
    run_shell("ssh-keygen -q -t ed25519 -N '' -f " + file.string());
    add(file);
  }
  void add(const std::filesystem::path& key) {
    // The socket is set for this one command, so keys reach this agent whatever SSH_AUTH_SOCK the
    // test process has at that moment.
    run_shell("SSH_AUTH_SOCK=" + socket().string() + " ssh-add -q " + key.string() + " 2>&1");
  }

 private:
  // Holds the socket and the generated key files. The destructor's body runs before members are
  // destroyed, so the agent is signalled while its directory still exists.
  test::TempDir m_dir;
  pid_t m_pid = -1;
};

ServerProfile agent_profile(const SshTestEnv& env) {
  ServerProfile profile = env.profile("agent-login");
  profile.auth_method = AuthMethod::Agent;
  // With no key file named in the profile, a successful login has to come from a key the agent
  // holds.
  profile.key_path.reset();
  return profile;
}

TEST(SshAgentLogin, TriesTheAgentsKeysInOrderUntilTheServerAcceptsOne) {
  SshTestEnv env;
  Agent agent;
  test::ScopedEnv socket{"SSH_AUTH_SOCK", agent.socket().c_str()};
  agent.add_new_key("stranger_one");
  agent.add_new_key("stranger_two");
  // The accepted key goes in last, behind two the server does not know, so the login succeeds only
  // if it carries on after refusals.
  agent.add(SshServer::shared().client_key());

  EXPECT_TRUE(probe_ssh_agent().running);
  EXPECT_EQ(probe_ssh_agent().keys, 3u);
  auto session = establish_session(agent_profile(env), env.sources(), nullptr);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(test::remote_output(*session, "id -un"), "root\n");
}

TEST(SshAgentLogin, BastionsLogInThroughTheAgentToo) {
  SshTestEnv env;
  Agent agent;
  test::ScopedEnv socket{"SSH_AUTH_SOCK", agent.socket().c_str()};
  agent.add(SshServer::shared().client_key());
  ServerProfile bastion = agent_profile(env);
  bastion.id = bastion.name = "agent-bastion";
  // The target refers to the bastion by id alone, so the bastion must be among the environment's
  // profiles before `env.sources()` is used to connect.
  env.add(bastion);
  ServerProfile target = agent_profile(env);
  target.jump_host_id = bastion.id;
  auto session = establish_session(target, env.sources(), nullptr);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(test::remote_output(*session, "id -un"), "root\n");
}

TEST(SshAgentLogin, SaysWhyWhenTheAgentCannotLogIn) {
  SshTestEnv env;
  {
    test::ScopedEnv unset{"SSH_AUTH_SOCK", nullptr};
    EXPECT_FALSE(probe_ssh_agent().running);
    auto session = establish_session(agent_profile(env), env.sources(), nullptr);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), kNoAgentRunning);
    EXPECT_TRUE(is_final_connect_failure(session.error()));
  }
  {
    test::TempDir empty;
    // Here the variable is set but nothing listens at its path; the outcome must be the same as
    // with no variable at all.
    test::ScopedEnv gone{"SSH_AUTH_SOCK", (empty.path() / "no-agent.sock").c_str()};
    EXPECT_FALSE(probe_ssh_agent().running);
    EXPECT_EQ(establish_session(agent_profile(env), env.sources(), nullptr).error(),
              kNoAgentRunning);
  }
  // From here an agent does answer: first with no keys, which has an error of its own, then with
  // one key the server refuses.
  Agent agent;
  test::ScopedEnv socket{"SSH_AUTH_SOCK", agent.socket().c_str()};
  EXPECT_TRUE(probe_ssh_agent().running);
  EXPECT_EQ(probe_ssh_agent().keys, 0u);
  EXPECT_EQ(establish_session(agent_profile(env), env.sources(), nullptr).error(),
            kAgentHoldsNoKeys);

  agent.add_new_key("stranger");
  auto refused = establish_session(agent_profile(env), env.sources(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "SSH agent authentication failed for agent-login: the server accepted no key the "
            "agent offered");
  EXPECT_TRUE(is_final_connect_failure(refused.error()));
}

}  // namespace
}  // namespace qm
