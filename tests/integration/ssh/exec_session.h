// Logged-in sessions on the shared test server for the exec and privilege tests.
//
//   class ExecTest : public test::RemoteTest {};
//   TEST_F(ExecTest, Something) { auto session = login("root"); ... }
//
// For one test, HOME is a fresh folder whose known_hosts trusts the server (establishment checks
// the host key there). root logs in with the client key; the sudo test users with their password.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "ssh/session.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace qm::test {

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() : m_server(SshServer::shared()) {
    if (const char* home = std::getenv("HOME")) m_old_home = home;
    ::setenv("HOME", m_home.path().c_str(), 1);
    std::filesystem::create_directories(m_home.path() / ".ssh");
    std::ofstream(m_home.path() / ".ssh" / "known_hosts") << m_server.known_hosts_line() << "\n";
  }
  ~RemoteTest() override {
    m_old_home ? ::setenv("HOME", m_old_home->c_str(), 1) : ::unsetenv("HOME");
  }

  SshSession login(const std::string& user) {
    ServerProfile profile;
    profile.id = "exec-test-" + user;
    profile.name = profile.id;
    profile.host = m_server.host();
    profile.port = m_server.port();
    profile.username = user;
    if (user == "root") {
      profile.auth_method = AuthMethod::PrivateKey;
      profile.key_path = m_server.client_key().string();
    } else {
      profile.auth_method = AuthMethod::Password;
    }
    const SessionSources sources{
        [](const std::string&) -> Result<ServerProfile> { return fail("No bastions here"); },
        [](const std::string&, SecretKind kind) -> Result<std::optional<std::string>> {
          if (kind == SecretKind::Password) return std::optional<std::string>(kUserPassword);
          return std::optional<std::string>();
        }};
    auto session = establish_session(profile, sources, nullptr);
    if (!session) throw std::runtime_error("login as " + user + " failed: " + session.error());
    return std::move(*session);
  }

  SshServer& m_server;

 private:
  TempDir m_home;
  std::optional<std::string> m_old_home;
};

}  // namespace qm::test
