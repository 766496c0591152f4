// Session establishment against a real OpenSSH server: logins, bastion chains, relays.
#include "ssh/session.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error_object.h"
#include "core/json.h"
#include "integration/ssh/ssh_test_env.h"

namespace qm {
namespace {

using test::SshServer;
using test::SshTestEnv;

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

TEST(SshLogin, KeyFilesWithAndWithoutPassphrase) {
  SshTestEnv env;
  auto& server = SshServer::shared();

  auto plain = establish_session(env.profile("root-key"), env.sources(), nullptr);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(test::remote_output(*plain, "id -un"), "root\n");

  ServerProfile locked = env.profile("root-pass-key");
  locked.key_path = server.client_key_with_passphrase().string();
  auto no_passphrase = establish_session(locked, env.sources(), nullptr);
  ASSERT_FALSE(no_passphrase);
  EXPECT_TRUE(
      no_passphrase.error().starts_with("SSH key authentication failed for root-pass-key: "))
      << no_passphrase.error();
  env.set_secret(locked.id, SecretKind::KeyPassphrase, test::kKeyPassphrase);
  auto with_passphrase = establish_session(locked, env.sources(), nullptr);
  ASSERT_TRUE(with_passphrase) << with_passphrase.error();

  // "~/" means the home folder; the file is copied there under another name.
  std::filesystem::create_directories(env.home() / "keys");
  std::filesystem::copy_file(server.client_key(), env.home() / "keys" / "mine");
  ServerProfile tilde = env.profile("tilde");
  tilde.key_path = "~/keys/mine";
  EXPECT_TRUE(establish_session(tilde, env.sources(), nullptr));
}

TEST(SshLogin, KeyProblemsAreNamed) {
  SshTestEnv env;
  ServerProfile p = env.profile("web");
  p.key_path.reset();
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "Choose an SSH private key for web");
  p.key_path = "~/missing/key";
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "The SSH private key does not exist: " + (env.home() / "missing/key").string());
  p.key_path = "~other/key";  // another user's home is not expanded
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "The SSH private key does not exist: ~other/key");
}

TEST(SshLogin, PasswordsAndTheirFailures) {
  SshTestEnv env;
  ServerProfile p = env.profile("pw", test::kSudoPasswordUser);
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "No password is stored for pw. Edit its connection to add it.");
  env.set_secret(p.id, SecretKind::Password, "");
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "No password is stored for pw. Edit its connection to add it.");

  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  auto session = establish_session(p, env.sources(), nullptr);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(test::remote_output(*session, "id -un"), std::string(test::kSudoPasswordUser) + "\n");

  env.set_secret(p.id, SecretKind::Password, "wrong password");
  auto wrong = establish_session(p, env.sources(), nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Password authentication failed for pw: "))
      << wrong.error();
}

TEST(SshLogin, KeyboardInteractiveThroughPam) {
  SshServer server({"PasswordAuthentication no"});
  SshTestEnv env(server);
  ServerProfile p = env.profile("kbd", test::kNoPasswordSudoUser);
  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  auto session = establish_session(p, env.sources(), nullptr);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(test::remote_output(*session, "id -un"), std::string(test::kNoPasswordSudoUser) + "\n");

  env.set_secret(p.id, SecretKind::Password, "wrong password");
  auto wrong = establish_session(p, env.sources(), nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Password authentication failed for kbd: "))
      << wrong.error();
}

TEST(SshLogin, APublickeyOnlyServerRefusesPasswordProfilesByName) {
  SshServer server({"AuthenticationMethods publickey"});
  SshTestEnv env(server);
  ServerProfile p = env.profile("keys-only", test::kSudoPasswordUser);
  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "Password authentication is not supported by keys-only (server offers: publickey). "
            "Try using an SSH private key.");
}

TEST(SshLogin, TheHostKeyIsCheckedBeforeAnyCredential) {
  SshTestEnv env;
  std::filesystem::remove(env.home() / ".ssh" / "known_hosts");
  ServerProfile p = env.profile("unknown", test::kSudoPasswordUser);
  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  const auto log_path = SshServer::shared().dir() / "sshd.log";
  const auto log_size_before = std::filesystem::file_size(log_path);
  auto failed = establish_session(p, env.sources(), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_error_object(failed.error())["kind"], "hostKeyUnknown");
  // sshd logs no attempt for the user: the password never left this machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream log(log_path);
  log.seekg(static_cast<std::streamoff>(log_size_before));
  const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.find(test::kSudoPasswordUser), std::string::npos) << text;
}

TEST(SshLogin, UnreachableAndUnresolvableHosts) {
  SshTestEnv env;
  ServerProfile p = env.profile("nowhere");
  p.host = "no-such-host.invalid";
  EXPECT_TRUE(establish_session(p, env.sources(), nullptr)
                  .error()
                  .starts_with("Could not resolve no-such-host.invalid: "));
  p.host = "127.0.0.1";
  p.port = 1;  // nothing listens there
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "Could not reach 127.0.0.1: Connection refused");
}

TEST(SshLogin, ACancelledOperationStopsAtTheNextStep) {
  SshTestEnv env;
  auto token = new_cancel_token();
  token->store(true);
  EXPECT_EQ(establish_session(env.profile("c"), env.sources(), token).error(),
            "Operation cancelled");
}

// Profiles "hop0" (the target) to "hop{n-1}", each reaching the test server through the next.
std::vector<ServerProfile> chain_of(SshTestEnv& env, int length) {
  std::vector<ServerProfile> chain;
  for (int i = 0; i < length; ++i) {
    ServerProfile p = env.profile("hop" + std::to_string(i));
    if (i + 1 < length) p.jump_host_id = "hop" + std::to_string(i + 1);
    env.add(p);
    chain.push_back(p);
  }
  return chain;
}

TEST(SshBastion, ChainsOfThreeAndSixteenConnectAndSeventeenIsRefused) {
  SshTestEnv env;
  const std::size_t threads_before = thread_count();
  {
    auto three = chain_of(env, 3);
    auto session = establish_session(three[0], env.sources(), nullptr);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(test::remote_output(*session, "echo through"), "through\n");
    EXPECT_EQ(thread_count(), threads_before + 2);  // one relay per hop
  }
  // Closing the target ends every relay thread.
  for (int i = 0; i < 200 && thread_count() != threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), threads_before);

  env.profiles.clear();
  auto sixteen = chain_of(env, 16);
  auto deep = establish_session(sixteen[0], env.sources(), nullptr);
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(test::remote_output(*deep, "echo deep"), "deep\n");

  env.profiles.clear();
  auto seventeen = chain_of(env, 17);
  auto refused = establish_session(seventeen[0], env.sources(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with("Bastion chains are limited to 16 profiles"))
      << refused.error();
}

TEST(SshBastion, CyclesAndMissingBastionsAreNamed) {
  SshTestEnv env;
  ServerProfile self = env.profile("self");
  self.jump_host_id = "self";
  env.add(self);
  EXPECT_EQ(establish_session(self, env.sources(), nullptr).error(),
            "Could not connect through self: Bastion profiles contain a connection cycle");

  ServerProfile a = env.profile("a");
  ServerProfile b = env.profile("b");
  a.jump_host_id = "b";
  b.jump_host_id = "a";
  env.add(a);
  env.add(b);
  for (const auto& start : {a, b}) {
    EXPECT_TRUE(establish_session(start, env.sources(), nullptr)
                    .error()
                    .ends_with("Bastion profiles contain a connection cycle"));
  }

  ServerProfile orphan = env.profile("target");
  orphan.jump_host_id = "deleted";
  EXPECT_EQ(establish_session(orphan, env.sources(), nullptr).error(),
            "The bastion selected for target no longer exists");
}

TEST(SshBastion, ABastionsUnknownKeyNamesTheBastion) {
  SshTestEnv env;
  ServerProfile bastion = env.profile("bastion");
  bastion.host = "localhost";  // known_hosts only knows the server as 127.0.0.1
  env.add(bastion);
  ServerProfile target = env.profile("target");
  target.jump_host_id = "bastion";
  auto failed = establish_session(target, env.sources(), nullptr);
  ASSERT_FALSE(failed);
  const Json error = to_error_object(failed.error());
  EXPECT_EQ(error["kind"], "hostKeyUnknown") << failed.error();
  EXPECT_EQ(error["host"], "localhost");
  EXPECT_EQ(error["port"], SshServer::shared().port());
}

TEST(SshBastion, CancellingTheOperationEndsTheRelays) {
  SshTestEnv env;
  const std::size_t threads_before = thread_count();
  auto token = new_cancel_token();
  auto chain = chain_of(env, 2);
  auto session = establish_session(chain[0], env.sources(), token);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(thread_count(), threads_before + 1);
  token->store(true);
  for (int i = 0; i < 100 && thread_count() != threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), threads_before);
}

// The texts above, as the connection cache's one retry reads them.
TEST(SshLogin, OnlyFailuresThatMayPassAreWorthASecondAttempt) {
  const struct {
    std::string error;
    bool final;
  } cases[] = {
      {"Password authentication failed for web: Authentication failed", true},
      {"SSH key authentication failed for web: Unable to open public key file", true},
      {"SSH authentication was rejected by web", true},
      {"No password is stored for web. Edit its connection to add it.", true},
      {"The SSH private key does not exist: /root/.ssh/id_ed25519", true},
      {"Choose an SSH private key for web", true},
      {"MASTER_PASSWORD_REQUIRED: Unlock the credential vault to continue.", true},
      {R"(HOST_KEY_UNKNOWN:{"host":"h","port":22,"keyType":"k","fingerprint":"f"})", true},
      {"Could not reach 127.0.0.1: Connection refused", false},
      {"SSH handshake failed: Timeout waiting for banner", false},
      {"Password authentication is not supported by web (server offers: publickey). Try using "
       "an SSH private key.",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_final_connect_failure(c.error), c.final) << c.error;
  }
}

}  // namespace
}  // namespace qm
