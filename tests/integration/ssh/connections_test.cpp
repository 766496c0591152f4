// The connection cache against a real OpenSSH server, through the application's own profiles.
#include "ssh/server_call.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/exec.h"
#include "ssh/operations.h"
#include "support/root_draft.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SshServer;

// A file that can't be opened reads as an empty string, so callers that take `.size()` as a log
// offset then start from 0.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Kills the server-side processes of the TCP connection whose client end is `client_port`.
void kill_server_side(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Stays empty until a row matches, which is how the check after the loop knows that the
  // connection was not found.
  std::string inode;
  char local[64];
  char remote[64];
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, node;
    // Splitting on blanks works because the paired columns, such as the two queue sizes, are
    // joined by a colon and read as one word. The inode is the tenth word.
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> node;
    std::snprintf(local, sizeof(local), "0100007F:%04X", server_port);
    std::snprintf(remote, sizeof(remote), "0100007F:%04X", client_port);
    // Both ends of a loopback connection are on this machine and have a row each. Requiring the
    // server's port on the local side picks the server's socket; the client's row has the two
    // swapped.
    if (local_address == local && remote_address == remote) inode = node;
  }
  // A failed assertion leaves only this helper. The test is marked as failed, but its remaining
  // lines still run.
  ASSERT_FALSE(inode.empty()) << "no server socket for client port " << client_port;
  const std::string target = "socket:[" + inode + "]";
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const auto name = process.path().filename().string();
    // Only the all-digit entries of /proc are processes; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // With the error code, a process that has just exited or whose fd folder can't be opened gives
    // an empty range instead of an exception.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
      std::error_code link_error;
      // A descriptor may close between listing and reading it. The link then reads as an empty
      // path, which never equals the target.
      if (std::filesystem::read_symlink(fd.path(), link_error).string() == target) {
        ::kill(std::stoi(name), SIGKILL);
        // This ends the search of one process only. The outer loop goes on, because several sshd
        // processes can hold the same socket and the connection lives until the last of them is
        // gone.
        break;
      }
    }
  }
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The kernel fills in the port in network byte order. If getsockname fails, the zeroed address
  // makes the result 0.
  return ntohs(address.sin_port);
}

// Each test gets its own application state in a fresh data folder, but the connection cache is
// reached through free functions and not through that state. The destructor therefore empties it,
// so that no session carries over into the next test; its body runs while the members still exist.
class ConnectionCache : public ::testing::Test {
 protected:
  ConnectionCache() : state(start_up(data.path()).value()) {}
  ~ConnectionCache() override { drop_all_connections(); }

  // `bastion` is the id of an already saved profile, so the jump host has to be saved first. Tests
  // that edit a profile build the draft themselves and set its id.
  ServerProfile save(const std::string& name, SshServer& on = SshServer::shared(),
                     std::optional<std::string> bastion = std::nullopt) {
    ServerDraft d = test::root_key_draft(name, on);
    d.jump_host_id = std::move(bastion);
    return save_server(*state, d).value().server;
  }

  Result<ServerConnection> connect(const std::string& id) {
    // The empty optional means that the call has no operation name, so `cancel_operation` can't
    // address it.
    return use_connection(*state, id, std::nullopt, connect_server);
  }

  // The session a command runs on, and the client port of its socket.
  Result<std::pair<LIBSSH2_SESSION*, std::uint16_t>> session_of(const std::string& id) {
    std::pair<LIBSSH2_SESSION*, std::uint16_t> seen{};
    TRY(use_connection(*state, id, std::nullopt, [&](ServerCall& call) -> Result<> {
      // Both values are copied out while the callback has the session. Afterwards the pointer
      // serves only for comparison, as the session may be gone; a new one could even get the same
      // address, so tests that expect a reconnect compare the port.
      seen = {call.session().get(), local_port(call.session().fd())};
      return {};
    }));
    return seen;
  }

  SshServer& server = SshServer::shared();
  test::SshTestEnv env{server};
  // Must be declared before `state`, whose initializer uses its path. Destruction runs the other
  // way round, so the state goes before its folder.
  test::TempDir data;
  std::unique_ptr<AppState> state;
};

TEST_F(ConnectionCache, ReusesOneSessionAndStampsEverySuccess) {
  const auto p = save("web");
  auto connected = connect(p.id);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->server_id, p.id);
  const auto first_stamp = load_profile(state->db, p.id)->last_connected_at;
  ASSERT_TRUE(first_stamp);

  const auto a = session_of(p.id).value();
  const auto b = session_of(p.id).value();
  // Compares pointer and port together: same session object, same TCP connection.
  EXPECT_EQ(a, b);
  // Reusing the cached session moves the stamp as well, not just opening a connection.
  EXPECT_NE(load_profile(state->db, p.id)->last_connected_at, first_stamp);
  EXPECT_EQ(cached_connection_count(), 1u);
}

TEST_F(ConnectionCache, ADeadCachedSessionIsEvictedAndReplaced) {
  const auto p = save("web");
  const auto before = session_of(p.id).value();
  // Nothing on the client side is told about this, so the dead session is still cached when the
  // next call asks for it.
  kill_server_side(server.port(), before.second);
  auto after = session_of(p.id);
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE(after->second, before.second);  // a new TCP connection
}

TEST_F(ConnectionCache, CommandsForOneServerTakeTurnsAndOthersRunAlongside) {
  SshServer other;
  // Appending keeps the entries already in the file, so both servers are known.
  std::ofstream(env.home() / ".ssh" / "known_hosts", std::ios::app)
      << other.known_hosts_line() << "\n";
  const auto p = save("one");
  const auto q = save("two", other);
  // Logging in beforehand keeps connection setup out of the timings below.
  ASSERT_TRUE(connect(p.id));
  ASSERT_TRUE(connect(q.id));

  auto sleeper = [&](const std::string& id, const char* op) {
    // `std::launch::async` forces a thread; a deferred task would not start until `get()`. The id
    // and the name are copied because the task outlives this call.
    return std::async(std::launch::async, [&, id, op] {
      const auto start = Clock::now();
      auto out = use_connection(*state, id, std::string(op),
                                [](ServerCall& call) { return call.run_checked("sleep 1"); });
      return std::make_pair(out, Clock::now() - start);
    });
  };
  const auto start = Clock::now();
  auto first = sleeper(p.id, "first");
  // Gives "first" time to take the session, so that "waiting" has to queue behind it.
  std::this_thread::sleep_for(100ms);
  auto other_server = sleeper(q.id, "other");
  auto waiting = sleeper(p.id, "waiting");
  // Lets "waiting" start and register its name before it is cancelled.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(cancel_operation("waiting"));
  auto cancelled = waiting.get();
  EXPECT_EQ(cancelled.first.error(), "Operation cancelled");
  EXPECT_LT(cancelled.second, 500ms);  // it never ran: it was waiting for the session
  EXPECT_TRUE(first.get().first);
  EXPECT_TRUE(other_server.get().first);
  // "first" ends after about 1 s and "other" after about 1.1 s. Had they taken turns, the two
  // sleeps alone would need 2 s.
  EXPECT_LT(Clock::now() - start, 1900ms);  // the two servers' commands overlapped

  // Strictly one after the other on one server.
  auto x = sleeper(p.id, "x");
  auto y = sleeper(p.id, "y");
  EXPECT_TRUE(x.get().first);
  EXPECT_TRUE(y.get().first);
  // About 1.1 s have passed before these two start, and in turn they add 2 s, which makes 3.1 s.
  // Side by side they would end near 2.1 s, below the bound of 2.9 s.
  EXPECT_GE(Clock::now() - start, 1900ms + 1000ms);
}

TEST_F(ConnectionCache, EditingHowTheServerIsReachedConnectsAnew) {
  SshServer other;
  std::ofstream(env.home() / ".ssh" / "known_hosts", std::ios::app)
      << other.known_hosts_line() << "\n";
  const auto p = save("web");
  const auto first = session_of(p.id).value();

  auto renamed = rename_server(*state, p.id, "web renamed");
  ASSERT_TRUE(renamed);
  // A new name does not change how the server is reached, so session and port stay the same.
  EXPECT_EQ(session_of(p.id).value(), first);

  ServerDraft moved = test::root_key_draft("web", other);
  // Reusing the id turns the save into an edit of the existing profile.
  moved.id = p.id;
  auto saved = save_server(*state, moved);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->invalidated_server_ids, std::vector<std::string>{p.id});
  // The session is dropped by the save itself, before anything asks for the server again.
  EXPECT_EQ(cached_connection_count(), 0u);
  EXPECT_NE(session_of(p.id).value().second, first.second);
}

TEST_F(ConnectionCache, SavingABastionWithANewPortDropsEverySessionBehindIt) {
  SshServer other;
  std::ofstream(env.home() / ".ssh" / "known_hosts", std::ios::app)
      << other.known_hosts_line() << "\n";
  const auto bastion = save("bastion");
  const auto behind = save("behind", server, bastion.id);
  const auto unrelated = save("unrelated");
  for (const auto& p : {bastion, behind, unrelated}) ASSERT_TRUE(connect(p.id));
  EXPECT_EQ(cached_connection_count(), 3u);

  ServerDraft edit = test::root_key_draft(bastion.name, other);
  // The bastion keeps its id, so "behind" still refers to it while its address moves to the other
  // server.
  edit.id = bastion.id;
  ASSERT_TRUE(save_server(*state, edit));
  EXPECT_EQ(cached_connection_count(), 1u);  // only the unrelated one is left
  EXPECT_TRUE(connect(behind.id));           // through the moved bastion
}

TEST_F(ConnectionCache, AWrongPasswordIsTriedOnce) {
  ServerDraft d;
  d.name = "pw";
  d.host = server.host();
  d.port = server.port();
  d.username = test::kSudoPasswordUser;
  d.secrets.password = "wrong password";
  // The draft carries a password, so the vault is unlocked before the profile is saved.
  ASSERT_TRUE(unlock_credentials(state->vault, "master password"));
  const auto p = save_server(*state, d).value().server;
  // The server is shared and its log already holds other connections. The size taken here is the
  // offset from which this test counts.
  const auto log_before = read_file(server.dir() / "sshd.log").size();
  auto failed = connect(p.id);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Password authentication failed for pw: "));
  const auto log = read_file(server.dir() / "sshd.log").substr(log_before);
  // sshd writes this line once per TCP connection, so a second attempt on a new connection would
  // make it 2.
  EXPECT_EQ(count_of(log, "Connection from 127.0.0.1"), 1u) << log;
}

TEST_F(ConnectionCache, AnUnreachableHostIsTriedTwiceABreathApart) {
  ServerDraft d = test::root_key_draft("down", server);
  // Nothing is expected to listen on port 1, so the loopback connection is refused at once instead
  // of timing out.
  d.port = 1;
  const auto p = save_server(*state, d).value().server;
  const auto start = Clock::now();
  auto failed = connect(p.id);
  const auto took = Clock::now() - start;
  EXPECT_EQ(failed.error(), "Could not reach 127.0.0.1: Connection refused");
  // Refusals take almost no time, so a wait this long comes from the pause between the two tries.
  EXPECT_GE(took, 220ms);
  EXPECT_LT(took, 1s);
}

TEST_F(ConnectionCache, DisconnectSaysGoodbyeOnlyToAnIdleSession) {
  const auto p = save("web");
  ASSERT_TRUE(connect(p.id));
  auto log_before = read_file(server.dir() / "sshd.log").size();
  ASSERT_TRUE(disconnect_server(*state, p.id));
  EXPECT_EQ(cached_connection_count(), 0u);
  // sshd logs the goodbye when it gets to it: wait for it, however busy the host.
  const auto goodbyes_since = [&](std::size_t from) {
    return count_of(read_file(server.dir() / "sshd.log").substr(from), "Disconnected by Quillmere");
  };
  // Polls for at most 100 times 50 ms, or 5 s, and stops at the first goodbye.
  for (int i = 0; i < 100 && goodbyes_since(log_before) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(goodbyes_since(log_before), 1u)
      << read_file(server.dir() / "sshd.log").substr(log_before);

  // While a command runs: it finishes, nothing is sent, the next command connects anew.
  const auto first = session_of(p.id).value();
  // Moves the offset past the first goodbye, so that the count at the end covers only the busy
  // disconnect.
  log_before = read_file(server.dir() / "sshd.log").size();
  // Set from inside the callback, so the disconnect below is certain to come while the command has
  // the session.
  std::promise<void> checked_out;
  auto running = std::async(std::launch::async, [&] {
    return use_connection(*state, p.id, std::nullopt, [&](ServerCall& call) -> Result<std::string> {
      checked_out.set_value();
      return TRY(call.run_checked("sleep 0.5; echo done")).stdout_text;
    });
  });
  checked_out.get_future().wait();
  ASSERT_TRUE(disconnect_server(*state, p.id));
  auto finished = running.get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, "done\n");
  EXPECT_NE(session_of(p.id).value().second, first.second);
  // An absence can't be polled for, so a late goodbye gets a fixed time to reach the log before
  // the count must be 0.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(goodbyes_since(log_before), 0u);
}

TEST_F(ConnectionCache, ChangingOrResettingTheVaultFirstDropsEverySession) {
  struct NoEvents : EventSink {
    void emit(std::string_view, Json) override {}
  } events;
  TaskRuntime runtime;
  Dispatcher dispatcher(runtime);
  register_commands(dispatcher, *state, events);
  const auto p = save("web");
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"change_master_password", R"({"currentPassword":"12345678","newPassword":"87654321"})"},
           {"reset_credentials", R"({"masterPassword":"12345678"})"}}) {
    SCOPED_TRACE(command);
    // Each round connects again, because the round before it left the cache empty.
    ASSERT_TRUE(dispatcher.call("connect_server", R"({"serverId":")" + p.id + "\"}").ok);
    EXPECT_EQ(cached_connection_count(), 1u);
    dispatcher.call(command, args);  // the outcome does not matter: the sessions go first
    EXPECT_EQ(cached_connection_count(), 0u);
  }
}

TEST_F(ConnectionCache, CapabilitiesAreProbedOncePerConnection) {
  const auto p = save("web");
  auto capabilities = [](ServerCall& call) { return call.capabilities(); };
  auto probed = use_connection(*state, p.id, std::nullopt, capabilities);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_TRUE(probed->root);
  EXPECT_TRUE(probed->sudo);
  EXPECT_EQ(probed->coreutils_variant, "GNU");
  EXPECT_EQ(probed->package_manager, "apt-get");
  // The test server runs on this machine, so the expected value is looked up locally.
  EXPECT_EQ(probed->journalctl, std::system("command -v journalctl >/dev/null") == 0);

  // The kept copy answers from now on, with no remote work: a marked copy comes back as it is.
  auto kept = use_connection(*state, p.id, std::nullopt,
                             [](ServerCall& call) -> Result<ServerCapabilities> {
                               auto marked = TRY(call.capabilities());
                               marked.distro = "kept copy";
                               // Replaces the connection's stored copy. A new probe in the next
                               // line would bring back the real distro and lose the mark.
                               call.keep_capabilities(marked);
                               return call.capabilities();
                             });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->distro, "kept copy");

  // A new connection probes again.
  ASSERT_TRUE(disconnect_server(*state, p.id));
  auto fresh = use_connection(*state, p.id, std::nullopt, capabilities);
  ASSERT_TRUE(fresh);
  // Equality with the first probe also shows that the marked copy went away with its connection.
  EXPECT_EQ(*fresh, *probed);
}

}  // namespace
}  // namespace qm
