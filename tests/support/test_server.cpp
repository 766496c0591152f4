/*
 * Runs test servers through a shell script: the TestServer constructor calls its "start" command,
 * parses the JSON it prints and keeps the address, key, known hosts and passwords. Later commands
 * go to the server through the ssh program, as one shell line for run_shell, which throws on a
 * non-zero exit. TestServerHome turns the same data into profiles and lookup callbacks for
 * establish_session. The supervisor pids stand in a process-wide table, which the signal handler
 * reads.
 */
#include "support/test_server.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ssh/shell_quote.h"

#ifndef QM_SOURCE_DIR
#error "QM_SOURCE_DIR must name the source tree, which holds tests/servers/server.sh"
#endif

namespace qm::test {
namespace {

const std::string kServerScript = QM_SOURCE_DIR "/tests/servers/server.sh";

// The supervisors of this process's servers, for the signal handler: a test binary stopped with
// Ctrl-C or SIGTERM stops its servers at once. (One that is killed outright is noticed by the
// supervisors themselves within a second.)
std::array<std::atomic<pid_t>, 32> g_supervisors{};

// Can interrupt any code, so it takes no lock and allocates nothing. The default action is
// restored before the raise so that the process dies of the same signal instead of entering this
// handler again.
void stop_servers_and_die(int signal_number) {
  for (auto& supervisor : g_supervisors) {
    const pid_t pid = supervisor.load();
    // Zero marks a free slot, and kill() with pid 0 would signal this process's own group.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void remember_supervisor(pid_t pid) {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) {
      ::signal(signal_number, stop_servers_and_die);
    }
  });
  for (auto& supervisor : g_supervisors) {
    // Reset on each turn: a failed exchange writes the slot's pid into `empty`, and the next free
    // slot would then no longer match.
    pid_t empty = 0;
    if (supervisor.compare_exchange_strong(empty, pid)) return;
  }
  throw std::runtime_error("too many test servers in one process");
}

void forget_supervisor(pid_t pid) {
  for (auto& supervisor : g_supervisors) {
    pid_t expected = pid;
    supervisor.compare_exchange_strong(expected, 0);
  }
}

// Only the script path is quoted; the arguments reach the shell as they are, so they must be words
// that need no quoting.
std::string server_script(const std::string& arguments) {
  return shell_quote(kServerScript) + " " + arguments;
}

}  // namespace

const char* profile_name(TestServerProfile profile) {
  switch (profile) {
    case TestServerProfile::Plain:
      return "plain";
    case TestServerProfile::Firewalld:
      return "firewalld";
    case TestServerProfile::Docker:
      return "docker";
  }
  return "plain";
}

TestServer::TestServer(TestServerProfile profile) {
  const auto info = nlohmann::json::parse(run_shell(server_script(
      std::string("start ") + profile_name(profile) + " " + std::to_string(::getpid()))));
  m_name = info.at("name");
  m_host = info.at("host");
  m_port = info.at("port");
  m_client_key = info.at("clientKey").get<std::string>();
  m_known_hosts_file = info.at("knownHostsFile").get<std::string>();
  for (const auto& line : info.at("knownHosts")) m_known_hosts += line.get<std::string>() + "\n";
  for (const auto& user : info.at("users")) {
    const auto& password = user.at("password");
    // A password that is not a JSON string is kept as nullopt: the account exists but has no
    // password login.
    m_passwords[user.at("name")] =
        password.is_string() ? std::optional<std::string>(password) : std::nullopt;
  }
  m_image = info.at("image").get<std::string>();
  m_built_image = info.at("imageBuiltNow");
  m_supervisor = info.at("supervisorPid");
  remember_supervisor(m_supervisor);
}

TestServer::~TestServer() {
  try {
    run_shell(server_script("stop " + m_name));
  } catch (const std::exception&) {
    // The supervisor still stops it: this process is its owner, and it is ending.
  }
  // Comes after the stop, so a signal during it still reaches the supervisor. A pid left in the
  // table could later belong to another process.
  forget_supervisor(m_supervisor);
}

std::optional<std::string> TestServer::find_password(std::string_view user) const {
  const auto found = m_passwords.find(std::string(user));
  return found == m_passwords.end() ? std::nullopt : found->second;
}

std::string TestServer::password(std::string_view user) const {
  if (auto found = find_password(user)) return *found;
  throw std::invalid_argument("the test server has no password login for " + std::string(user));
}

// The fields read at start are not refreshed, so the address and keys have to survive the restart.
void TestServer::restart() {
  run_shell(server_script("restart " + m_name));
}

// Ignores the user's own ssh config and known hosts, and BatchMode makes ssh fail where it would
// otherwise wait for a prompt. `options` goes in unquoted, so it may hold several options or none.
std::string TestServer::ssh_command(std::string_view user, std::string_view options) const {
  return "ssh " + std::string(options) +
         " -F /dev/null -o IdentitiesOnly=yes -o BatchMode=yes"
         " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes"
         " -o LogLevel=ERROR -i " +
         shell_quote(m_client_key.string()) +
         " -o UserKnownHostsFile=" + shell_quote(m_known_hosts_file.string()) + " " +
         shell_quote(std::string(user) + "@" + m_host);
}

std::string TestServer::run(std::string_view command, std::string_view user) const {
  // -n keeps ssh off the test's standard input. The quoting is for the local shell only; the
  // remote shell still expands variables and pipes in `command`.
  return run_shell(ssh_command(user, "-n") + " " + shell_quote(command));
}

std::string TestServer::run_with_input(std::string_view command,
                                       const std::filesystem::path& input) const {
  // No -n here, since it would replace the input file with /dev/null.
  return run_shell(ssh_command("root", "") + " " + shell_quote(command) + " < " +
                   shell_quote(input.string()));
}

TestServerHome::TestServerHome(const TestServer& server) : m_server(server) {
  std::filesystem::create_directories(m_home.path() / ".ssh");
  std::ofstream(m_home.path() / ".ssh" / "known_hosts") << server.known_hosts();
}

ServerProfile TestServerHome::profile(const std::string& user, LoginBy by) const {
  ServerProfile profile;
  // The suffix tells sources() which login the profile uses.
  profile.id = user + (by == LoginBy::Key ? "-key" : "-password");
  profile.name = profile.id;
  profile.host = m_server.host();
  profile.port = m_server.port();
  profile.username = user;
  if (by == LoginBy::Key) {
    profile.auth_method = AuthMethod::PrivateKey;
    profile.key_path = m_server.client_key().string();
  } else {
    profile.auth_method = AuthMethod::Password;
  }
  return profile;
}

// The secret callback captures `this`, so the result must not outlive this object.
SessionSources TestServerHome::sources() const {
  return SessionSources{
      [](const std::string& id) -> Result<ServerProfile> {
        return fail("No bastion profile " + id + " in these tests");
      },
      [this](const std::string& id, SecretKind kind) -> Result<std::optional<std::string>> {
        // Splits at the last dash because user names hold dashes too: "qm-sudo-pw-password" gives
        // "qm-sudo-pw" and "password".
        const auto dash = id.rfind('-');
        if (kind != SecretKind::Password || id.substr(dash + 1) != "password") {
          // Having no secret is a success with an empty value, not an error; key logins end here.
          return std::optional<std::string>();
        }
        return m_server.find_password(id.substr(0, dash));
      }};
}

SshSession TestServerHome::login(const std::string& user, LoginBy by) const {
  auto session = establish_session(profile(user, by), sources(), nullptr);
  if (!session) throw std::runtime_error("login as " + user + " failed: " + session.error());
  return std::move(*session);
}

}  // namespace qm::test
