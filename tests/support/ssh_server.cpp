#include "support/ssh_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qm::test {
namespace {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Holds an exclusive lock on a file for its lifetime, across processes.
class MachineLock {
 public:
  explicit MachineLock(const std::filesystem::path& path)
      : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (m_fd < 0 || ::flock(m_fd, LOCK_EX) != 0) {
      throw std::runtime_error("could not lock " + path.string());
    }
  }
  ~MachineLock() { ::close(m_fd); }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int m_fd;
};

// Writes `content` to `path` unless it holds it already, through a rename so that a sudo
// reading the file meanwhile sees the old or the new rules, never half of them. (sudo skips file
// names with a dot in /etc/sudoers.d, so it never reads the staged file either.)
void replace_file(const std::filesystem::path& path, const std::string& content) {
  std::ifstream in(path);
  const std::string current{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in && current == content) return;
  const auto staged = path.string() + ".quillmere-new";
  std::ofstream(staged) << content;
  std::filesystem::permissions(
      staged, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  std::filesystem::rename(staged, path);
}

// Test accounts and sudo rules, made once per machine and kept. Test processes run in parallel
// (ctest starts one per test), so they take turns here; a process of another checkout may still
// create an account at the same moment, which is why "already exists" counts as done.
void ensure_accounts() {
  static std::once_flag once;
  std::call_once(once, [] {
    const MachineLock lock(std::filesystem::temp_directory_path() / "quillmere-test-accounts.lock");
    for (const char* user : {kSudoPasswordUser, kNoPasswordSudoUser}) {
      if (::getpwnam(user)) continue;
      const int status = std::system((std::string("useradd -m -s /bin/sh ") + user).c_str());
      if (status != 0 && !::getpwnam(user)) {
        throw std::runtime_error("could not create the test user " + std::string(user));
      }
    }
    // The passwords go to chpasswd on its standard input: a command line would show them in the
    // process list, where the tests check that no password ever appears.
    std::unique_ptr<FILE, int (*)(FILE*)> chpasswd(::popen("chpasswd", "w"), ::pclose);
    if (!chpasswd) throw std::runtime_error("could not run chpasswd");
    for (const char* user : {kSudoPasswordUser, kNoPasswordSudoUser}) {
      std::fprintf(chpasswd.get(), "%s:%s\n", user, kUserPassword);
    }
    if (::pclose(chpasswd.release()) != 0) throw std::runtime_error("chpasswd failed");
    replace_file("/etc/sudoers.d/quillmere-tests", std::string(kSudoPasswordUser) +
                                                       " ALL=(ALL) ALL\n" + kNoPasswordSudoUser +
                                                       " ALL=(ALL) NOPASSWD: ALL\n");
    std::filesystem::create_directories("/run/sshd");
  });
}

}  // namespace

std::string run_shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string output;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    output.append(buffer.data(), read);
  }
  const int status = ::pclose(pipe.release());
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
  return output;
}

SshServer::SshServer(std::vector<std::string> extra_config) {
  ensure_accounts();
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-sshd-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_dir = pattern;
  const std::string dir = m_dir.string();
  run_shell("cd " + dir +
            " && ssh-keygen -q -t ed25519 -N '' -f host_ed25519"
            " && ssh-keygen -q -t ed25519 -N '' -f client_ed25519"
            " && ssh-keygen -q -t ed25519 -N '" +
            kKeyPassphrase +
            "' -f client_ed25519_pass"
            " && mkdir authorized && cat client_ed25519.pub client_ed25519_pass.pub > keys"
            " && for u in root " +
            kSudoPasswordUser + " " + kNoPasswordSudoUser + "; do cp keys authorized/$u; done");

  m_port = free_port();
  std::ofstream config(m_dir / "sshd_config");
  config << "Port " << m_port << "\nListenAddress 127.0.0.1\n"
         << "HostKey " << dir << "/host_ed25519\n"
         << "PidFile " << dir << "/sshd.pid\n"
         << "AuthorizedKeysFile " << dir << "/authorized/%u\n"
         << "StrictModes no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
         << "KbdInteractiveAuthentication yes\nUsePAM yes\nAllowTcpForwarding yes\n"
         << "MaxStartups 200\nMaxSessions 100\nLogLevel VERBOSE\n"
         << "Subsystem sftp /usr/lib/openssh/sftp-server\n"
         // Keeps bash from reading root's .bashrc (slow pyenv set-up) for every command.
         << "SetEnv SHLVL=1\n";
  for (const auto& line : extra_config) config << line << "\n";
  config.close();

  m_pid = ::fork();
  if (m_pid == 0) {
    const std::string log = dir + "/sshd.log";
    std::freopen(log.c_str(), "w", stderr);
    const std::string config_path = dir + "/sshd_config";
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config_path.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts_connections(m_port)) {
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(m_pid, nullptr, WNOHANG) != 0) {
      throw std::runtime_error("sshd did not start; see " + dir + "/sshd.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SshServer::~SshServer() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

SshServer& SshServer::shared() {
  static SshServer server;
  return server;
}

std::string SshServer::known_hosts_line() const {
  std::ifstream in(m_dir / "host_ed25519.pub");
  std::string type;
  std::string key;
  in >> type >> key;
  return "[" + m_host + "]:" + std::to_string(m_port) + " " + type + " " + key;
}

std::string SshServer::host_key_fingerprint() const {
  const std::string line =
      run_shell("ssh-keygen -l -E sha256 -f " + (m_dir / "host_ed25519.pub").string());
  // "256 SHA256:xxxx comment (ED25519)"
  const auto start = line.find("SHA256:");
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace qm::test
