// Test surroundings for SSH sessions: a private HOME whose known_hosts trusts the test server,
// and in-memory profile and secret sources.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "ssh/session.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace qm::test {

class SshTestEnv {
 public:
  explicit SshTestEnv(SshServer& server = SshServer::shared()) : m_server(server) {
    if (const char* home = std::getenv("HOME")) m_old_home = home;
    ::setenv("HOME", m_home.path().c_str(), 1);
    std::filesystem::create_directories(m_home.path() / ".ssh");
    trust(server);
  }
  ~SshTestEnv() { m_old_home ? ::setenv("HOME", m_old_home->c_str(), 1) : ::unsetenv("HOME"); }

  void trust(const SshServer& server) {
    std::ofstream(m_home.path() / ".ssh" / "known_hosts", std::ios::app)
        << server.known_hosts_line() << "\n";
  }
  const std::filesystem::path& home() const { return m_home.path(); }

  // A profile for the test server; `id` doubles as the name.
  ServerProfile profile(const std::string& id, const std::string& user = "root") const {
    ServerProfile p;
    p.id = id;
    p.name = id;
    p.host = m_server.host();
    p.port = m_server.port();
    p.username = user;
    if (user == "root") {
      p.auth_method = AuthMethod::PrivateKey;
      p.key_path = m_server.client_key().string();
    } else {
      p.auth_method = AuthMethod::Password;
    }
    return p;
  }

  void add(const ServerProfile& p) { profiles[p.id] = p; }
  void set_secret(const std::string& id, SecretKind kind, std::string value) {
    secrets[{id, kind}] = std::move(value);
  }

  SessionSources sources() {
    return SessionSources{
        [this](const std::string& id) -> Result<ServerProfile> {
          auto found = profiles.find(id);
          if (found == profiles.end()) return fail("That server no longer exists");
          return found->second;
        },
        [this](const std::string& id, SecretKind kind) -> Result<std::optional<std::string>> {
          auto found = secrets.find({id, kind});
          if (found == secrets.end()) return std::optional<std::string>();
          return std::optional<std::string>(found->second);
        }};
  }

  std::map<std::string, ServerProfile> profiles;
  std::map<std::pair<std::string, SecretKind>, std::string> secrets;

 private:
  SshServer& m_server;
  TempDir m_home;
  std::optional<std::string> m_old_home;
};

// A test with a private HOME that trusts the shared test server, and logins to it:
//
//   class ExecTest : public test::RemoteTest {};
//   TEST_F(ExecTest, Something) { auto session = login("root"); ... }
//
// root logs in with the client key; the sudo test users with their password.
class RemoteTest : public ::testing::Test {
 protected:
  SshSession login(const std::string& user) {
    ServerProfile profile = m_env.profile("exec-test-" + user, user);
    m_env.set_secret(profile.id, SecretKind::Password, kUserPassword);
    auto session = establish_session(profile, m_env.sources(), nullptr);
    if (!session) throw std::runtime_error("login as " + user + " failed: " + session.error());
    return std::move(*session);
  }

  SshServer& m_server = SshServer::shared();
  SshTestEnv m_env{m_server};
};

// The standard output of a command, run in blocking mode; for checking who a session is.
inline std::string remote_output(SshSession& session, const std::string& command) {
  libssh2_session_set_blocking(session.get(), 1);
  ChannelHandle channel(libssh2_channel_open_session(session.get()));
  if (!channel || libssh2_channel_exec(channel.get(), command.c_str()) != 0) return "<no channel>";
  std::string output;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = libssh2_channel_read(channel.get(), buffer, sizeof(buffer))) > 0) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  libssh2_channel_close(channel.get());
  libssh2_channel_wait_closed(channel.get());
  return output;
}

}  // namespace qm::test
