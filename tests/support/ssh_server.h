// A real OpenSSH server on 127.0.0.1 for the SSH tests, with its own host keys and config.
//
//   auto& server = SshServer::shared();    // one per test binary, started on first use
//   profile.port = server.port();
//
// Accounts (created idempotently; the tests run as root):
//   root                  key login with client_key() or client_key_with_passphrase()
//   kSudoPasswordUser     password login (kUserPassword), sudo asks for that password
//   kNoPasswordSudoUser   password login (kUserPassword), passwordless sudo
// Extra sshd_config lines make a second server with other behaviour (for example
// "AuthenticationMethods publickey").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

inline constexpr const char* kSudoPasswordUser = "qm-sudo-pw";
inline constexpr const char* kNoPasswordSudoUser = "qm-sudo-nopw";
inline constexpr const char* kUserPassword = "Quillmere-test-pass1";
inline constexpr const char* kKeyPassphrase = "key passphrase";

class SshServer {
 public:
  explicit SshServer(std::vector<std::string> extra_config = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  static SshServer& shared();

  const std::string& host() const { return m_host; }
  std::uint16_t port() const { return m_port; }
  const std::filesystem::path& dir() const { return m_dir; }
  std::filesystem::path client_key() const { return m_dir / "client_ed25519"; }
  std::filesystem::path client_key_with_passphrase() const { return m_dir / "client_ed25519_pass"; }
  // "[127.0.0.1]:PORT ssh-ed25519 AAAA..." for a known_hosts file.
  std::string known_hosts_line() const;
  // The host key as OpenSSH's "SHA256:..." fingerprint.
  std::string host_key_fingerprint() const;
  pid_t pid() const { return m_pid; }

 private:
  std::filesystem::path m_dir;
  std::string m_host = "127.0.0.1";
  std::uint16_t m_port = 0;
  pid_t m_pid = -1;
};

// Runs a shell command line and returns its standard output; throws when it fails.
std::string run_shell(const std::string& command);

}  // namespace qm::test
