// Real booted Debian 12 servers for the tests that administer one: systemd as PID 1, journald,
// cron, sudo, ufw or firewalld, Docker with Compose v2. tests/servers/server.sh boots each under
// systemd-nspawn in a network namespace of its own; this class starts one and stops it again when
// it goes, also when the test binary is interrupted or killed (the server's supervisor watches
// this process).
//
// A test suite shares one server: derive the fixture from OnTestServer with the profile it needs,
//
//   class Services : public test::OnTestServer<test::TestServerProfile::Plain> {};
//   TEST_F(Services, Lists) {
//     auto draft = test::root_key_draft("web", server());       // support/root_draft.h
//     auto session = login(test::kSudoPasswordUser, test::LoginBy::Password);
//     std::string out = server().run("systemctl is-active ticker.service");
//   }
//
// Each test gets a private HOME whose ~/.ssh/known_hosts trusts the server.
// and give the suite its own ctest entry (tests/booted/CMakeLists.txt). A test that changes the
// server undoes its change or calls server().restart() (a clean server in 2-4 s, same address
// and keys; cached SSH sessions to it break).
//
// Every server has these logins, each by password and by client_key():
//   root                 key only, as Debian's sshd allows it
//   kNoPasswordSudoUser  sudo without a password
//   kSudoPasswordUser    sudo that asks for the user's password
//   kNoSudoUser          no sudo
// Passwords are made per server: password(user). The local APT repository has `demo` 1.0
// installed and 2.0 offered, and `extra` to install; ticker.service logs "tick N" every two
// seconds; the docker profile has the image busybox:latest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ssh/session.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace qm::test {

inline constexpr const char* kNoSudoUser = "qm-nosudo";

enum class TestServerProfile { Plain, Firewalld, Docker };
// "plain", "firewalld" or "docker", as server.sh names them.
const char* profile_name(TestServerProfile profile);
enum class LoginBy { Key, Password };

class TestServer {
 public:
  explicit TestServer(TestServerProfile profile);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "qmtsN": the server's host name as well.
  const std::string& name() const { return m_name; }
  const std::string& host() const { return m_host; }
  std::uint16_t port() const { return m_port; }
  const std::filesystem::path& client_key() const { return m_client_key; }
  // Lines for a known_hosts file, one per host key type the server offers.
  const std::string& known_hosts() const { return m_known_hosts; }
  // Throws for root, which has no password.
  std::string password(std::string_view user) const;
  std::optional<std::string> find_password(std::string_view user) const;
  // Whether starting this server had to build the image first.
  bool built_image() const { return m_built_image; }
  const std::filesystem::path& image() const { return m_image; }

  // Powers the server off and boots it again from the image.
  void restart();
  // Runs a command line on the server with OpenSSH and returns its standard output; throws when it
  // exits non-zero. For setting up and checking a test's server, not for the code under test.
  std::string run(std::string_view command, std::string_view user = "root") const;
  // The same as root, with the local file `input` as the command's standard input.
  std::string run_with_input(std::string_view command, const std::filesystem::path& input) const;

 private:
  std::string ssh_command(std::string_view user, std::string_view options) const;

  std::string m_name;
  std::string m_host;
  std::uint16_t m_port = 22;
  std::filesystem::path m_client_key;
  std::filesystem::path m_known_hosts_file;
  std::string m_known_hosts;
  std::map<std::string, std::optional<std::string>> m_passwords;
  std::filesystem::path m_image;
  bool m_built_image = false;
  pid_t m_supervisor = -1;
};

// A private HOME that trusts `server`, and logins to it that need no database or vault.
class TestServerHome {
 public:
  explicit TestServerHome(const TestServer& server);
  const std::filesystem::path& path() const { return m_home.path(); }

  // A profile for `user` with the given authentication; its id is "<user>-key" or
  // "<user>-password".
  ServerProfile profile(const std::string& user, LoginBy by) const;
  // Profiles and stored passwords of the logins above.
  SessionSources sources() const;
  // An authenticated session; throws when the login fails.
  SshSession login(const std::string& user, LoginBy by) const;

 private:
  const TestServer& m_server;
  TempDir m_home;
  ScopedEnv m_home_variable{"HOME", m_home.path().c_str()};
};

// A fixture whose suite shares one server of the given profile, booted before the suite's first
// test and stopped after its last.
template <TestServerProfile Profile>
class OnTestServer : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    s_error.clear();
    try {
      s_server = std::make_unique<TestServer>(Profile);
    } catch (const std::exception& error) {
      s_error = error.what();
    }
  }
  static void TearDownTestSuite() { s_server.reset(); }

 protected:
  void SetUp() override {
    if (!s_server) GTEST_FAIL() << "the test server did not start: " << s_error;
    m_home.emplace(*s_server);
  }
  static TestServer& server() { return *s_server; }
  const TestServerHome& home() const { return *m_home; }
  SshSession login(const std::string& user, LoginBy by) const { return m_home->login(user, by); }

 private:
  static inline std::unique_ptr<TestServer> s_server;
  static inline std::string s_error;
  std::optional<TestServerHome> m_home;
};

}  // namespace qm::test
