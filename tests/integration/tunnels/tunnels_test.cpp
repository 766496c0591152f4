// Tunnels through the real OpenSSH server of the tests, started and stopped through the command
// table the page calls. The server is this machine, so a target "on the server" is a test
// server here, and the remote tunnel's listening port is on this machine too.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <random>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/json.h"
#include "integration/ssh/ssh_test_env.h"
#include "integration/tunnels/tunnel_servers.h"
#include "ssh/connections.h"
#include "support/no_events.h"
#include "support/root_draft.h"
#include "tunnels/tunnel_table.h"
#include "vault/vault_errors.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::connect_loopback;
using test::connect_when_listening;
using test::receive;
using test::receive_all;
using test::send_all;
using test::TestTcpServer;

// Builds a string from byte values, zeros included, since push_back does not stop at them. Taking
// ints lets callers write 0xff or a shifted port without a cast.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Returns the whole file, or an empty string when it cannot be opened.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search goes on one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Resident memory of this process.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  // The file starts with the total size and then the resident size, both in pages. The first is
  // read only to get past it.
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// CPU time this process used so far, all threads.
std::chrono::nanoseconds process_cpu_time() {
  // Time spent blocked adds nothing to this clock, so a waiting thread leaves it still while one
  // that spins drives it up.
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class Tunnels : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: env makes HOME private and data creates
  // the folder before start_up() runs. The commands are registered next, and then the server that
  // tunnels use by default is saved.
  Tunnels() : state(start_up(data.path()).value()), dispatcher(runtime) {
    register_commands(dispatcher, *state, events);
    server_id = save_server(*state, test::root_key_draft("web", server)).value().server.id;
  }
  // This body runs before the members are destroyed, so workers end while the state they use still
  // exists. Tunnels go first, so that no worker is left to ask for a connection after they are
  // dropped.
  ~Tunnels() override {
    stop_all_tunnels();  // returns once every worker has ended
    drop_all_connections();
  }

  // Sends the arguments as JSON text through the dispatcher, as the page does. A failed reply
  // marks the test as failed but does not end it; commands that are meant to fail call the
  // dispatcher directly.
  Json call(const std::string& command, const Json& args) {
    auto reply = dispatcher.call(command, args.dump());
    EXPECT_TRUE(reply.ok) << command << ": " << reply.body.dump();
    return reply.body;
  }

  // Saves the tunnel without starting it and returns the id it was given. An empty server stands
  // for the fixture's own.
  std::string define(const std::string& kind, const std::string& bind_host, std::uint16_t bind_port,
                     std::uint16_t target_port, const std::string& target_host = "127.0.0.1",
                     const std::string& server = "") {
    return call("save_tunnel", {{"input",
                                 {{"serverId", server.empty() ? server_id : server},
                                  {"name", kind + " " + std::to_string(bind_port)},
                                  {"kind", kind},
                                  {"bindHost", bind_host},
                                  {"bindPort", bind_port},
                                  {"targetHost", target_host},
                                  {"targetPort", target_port}}}})["id"];
  }

  // Looks the tunnel up in the list for its server and returns null when it is not there. The
  // server must be the one the tunnel was defined with.
  Json status(const std::string& id, const std::string& server = "") {
    for (const auto& s :
         call("get_tunnel_statuses", {{"serverId", server.empty() ? server_id : server}})) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }
  // The status once the tunnel stopped running, 10 s at most.
  Json ended(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status(id)["running"] == true && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // After a timeout this still returns the current status, so the caller's comparison shows that
    // the tunnel is running.
    return status(id);
  }
  // The reply says that the tunnel was started, not that it listens: even one whose port is taken
  // answers like this, and its error follows in the status. Clients therefore connect with
  // connect_when_listening().
  void start(const std::string& id) {
    EXPECT_EQ(call("start_tunnel", {{"id", id}}),
              (Json{{"id", id}, {"running", true}, {"error", nullptr}}));
  }

  // A SOCKS client up to the point where the proxy answers the request.
  Socket socks_connect(std::uint16_t proxy, const std::string& request, std::string& reply) {
    Socket client = connect_when_listening(proxy);
    // The greeting is version 5 with one method, 0 for no authentication. The request goes out
    // with it, without waiting for the answer, so the proxy must keep bytes that arrive early.
    send_all(client.fd(), bytes({5, 1, 0}) + request);
    // Twelve bytes are the 2-byte choice of method and a 10-byte reply with an IPv4 address. The
    // string is shorter when the proxy closes first or the read times out.
    reply = receive(client.fd(), 12);
    return client;
  }

  test::SshServer& server = test::SshServer::shared();
  // Stands before state, so HOME is already private when the program starts up and is restored
  // only after the state is gone.
  test::SshTestEnv env{server};
  test::TempDir data;
  std::unique_ptr<AppState> state;
  test::NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher;
  std::string server_id;
};

TEST_F(Tunnels, ALocalTunnelCarriesBytesBothWaysOnOneSession) {
  TestTcpServer echo(TestTcpServer::Mode::Echo);
  const auto port = test::unused_port();
  const auto id = define("local", "127.0.0.1", port, echo.port());
  // The shared server's log holds logins from before. Only what is written after this point counts
  // in the check for a single login below.
  const auto log_before = read_file(server.dir() / "sshd.log").size();
  start(id);

  Socket first = connect_when_listening(port);
  ASSERT_TRUE(first);
  ASSERT_TRUE(send_all(first.fd(), "hello"));
  EXPECT_EQ(receive(first.fd(), 5), "hello");

  // 64 MiB of varied bytes, written while the echo comes back.
  std::string payload(64 << 20, '\0');
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& c : payload) c = static_cast<char>(random());
  Socket bulk = connect_loopback(port);
  // The echo comes back while the payload is still being sent. Writing all 64 MiB before reading
  // would fill the buffers in both directions and leave everyone waiting, so the writer has its
  // own thread.
  auto writer = std::async(std::launch::async, [&] { return send_all(bulk.fd(), payload); });
  const std::string echoed = receive(bulk.fd(), payload.size());
  EXPECT_TRUE(writer.get());
  // Compared as a plain condition, so that a mismatch prints the size and not two strings of 64
  // MiB.
  EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " bytes";

  // Half-close: the server sees end-of-file once and its remaining data still arrives.
  Socket half = connect_loopback(port);
  ASSERT_TRUE(send_all(half.fd(), "last words"));
  ::shutdown(half.fd(), SHUT_WR);
  EXPECT_EQ(receive_all(half.fd()), "last wordsbye");
  // The first two clients are still open, so the half-closed one is the only end-of-file so far.
  // The server counts it before it sends "bye", which has arrived by now.
  EXPECT_EQ(echo.ends_of_file(), 1);

  EXPECT_EQ(echo.connections(), 3);
  // Three clients were carried, yet sshd may have accepted just one login: the connections share
  // one SSH session.
  EXPECT_EQ(count_of(read_file(server.dir() / "sshd.log").substr(log_before), "Accepted publickey"),
            1u);
  EXPECT_EQ(status(id), (Json{{"id", id}, {"running", true}, {"error", nullptr}}));
}

TEST_F(Tunnels, ARemoteTunnelConnectsBackToATargetHere) {
  TestTcpServer echo(TestTcpServer::Mode::Echo);
  const auto port = test::unused_port();
  const auto id = define("remote", "127.0.0.1", port, echo.port());
  start(id);
  // The second round shows that the forwarded port stays open after its first client has gone.
  for (int round = 0; round < 2; ++round) {
    Socket client = connect_when_listening(port);  // sshd listens for us
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_all(client.fd(), "ping"));
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(receive_all(client.fd()), "pingbye");
  }
  ASSERT_TRUE(call("stop_tunnel", {{"id", id}}).is_null());
  EXPECT_EQ(ended(id)["error"], nullptr);
  // Stopping returns once the worker has ended; sshd gives the port up a moment later.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (connect_loopback(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(connect_loopback(port));
  // Starting the same tunnel again on the same port shows that sshd really released it and that a
  // stopped tunnel can be used again.
  start(id);
  Socket again = connect_when_listening(port);
  ASSERT_TRUE(send_all(again.fd(), "x"));
  EXPECT_EQ(receive(again.fd(), 1), "x");

  // The port is the one sshd itself listens on, so it cannot open a second listener there and
  // refuses the request. The start still succeeds, and the reason appears in the status.
  const auto refused = define("remote", "127.0.0.1", server.port(), echo.port());
  start(refused);
  const auto error = ended(refused)["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Could not request remote forwarding: ")) << error;
}

TEST_F(Tunnels, ASocksProxyConnectsWhereEachClientAsks) {
  TestTcpServer echo4(TestTcpServer::Mode::Echo);
  TestTcpServer echo6(TestTcpServer::Mode::Echo, AF_INET6);
  const auto proxy = test::unused_port();
  // The target stored with the tunnel plays no part here, because each client names its own
  // destination. Port 1 and the empty host merely fill the fields.
  start(define("socks", "127.0.0.1", proxy, 1, ""));
  // The first two bytes accept the method without authentication. The other ten are the reply:
  // version 5, success, a reserved zero, address type 1, then four address bytes and two port
  // bytes, all zero.
  const std::string success = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // Ports travel with the high byte first: 1080 becomes 4 and 56, since 4 * 256 + 56 = 1080.
  auto port_bytes = [](std::uint16_t port) { return bytes({port >> 8, port & 0xff}); };

  // A client that stalls in its greeting holds up nobody.
  Socket stalled = connect_when_listening(proxy);
  // The lone version byte leaves the greeting unfinished. This client stays open through the whole
  // test while the others are served.
  send_all(stalled.fd(), bytes({5}));

  // The requests differ in their address type: 1 is followed by four bytes, 4 by sixteen, and 3 by
  // a length and a name, here 9 for "localhost".
  const struct {
    const char* label;
    std::string request;
  } destinations[] = {
      {"IPv4", bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo4.port())},
      {"IPv6", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                   port_bytes(echo6.port())},
      {"name", bytes({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo4.port())},
  };
  for (const auto& d : destinations) {
    SCOPED_TRACE(d.label);
    const auto start_time = std::chrono::steady_clock::now();
    std::string reply;
    Socket client = socks_connect(proxy, d.request, reply);
    EXPECT_EQ(reply, success);
    // A proxy that served its clients in turn would wait for the stalled one and miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 3s);
    ASSERT_TRUE(send_all(client.fd(), "through"));
    EXPECT_EQ(receive(client.fd(), 7), "through");
  }

  // The first client offers only username and password and is told that no method fits. The second
  // passes the greeting, but its command 2 is closed without a reply. The third speaks version 4
  // and gets no byte at all.
  const struct {
    const char* label;
    std::string sent;
    std::string reply;
  } refusals[] = {
      {"username/password only", bytes({5, 1, 2}), bytes({5, 0xff})},
      {"BIND", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0})},
      {"SOCKS4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    Socket client = connect_when_listening(proxy);
    send_all(client.fd(), r.sent);
    EXPECT_EQ(receive_all(client.fd()), r.reply);  // then closed
  }
  // With a limit of 0 ms this only looks at the present state: the stalled client must still be
  // connected after everything the others did.
  EXPECT_FALSE(test::closed_within(stalled.fd(), 0ms));
}

TEST_F(Tunnels, StoppingATunnelClosesItsConnections) {
  TestTcpServer echo(TestTcpServer::Mode::Echo);
  const auto port = test::unused_port();
  const auto id = define("local", "127.0.0.1", port, echo.port());
  start(id);
  Socket client = connect_when_listening(port);
  ASSERT_TRUE(send_all(client.fd(), "a"));
  // The echoed byte proves that the connection reaches the target, so the close seen later is that
  // of a working connection.
  ASSERT_EQ(receive(client.fd(), 1), "a");
  ASSERT_TRUE(call("stop_tunnel", {{"id", id}}).is_null());
  // Stopping returns once the worker has ended: nothing listens any more.
  EXPECT_EQ(status(id), (Json{{"id", id}, {"running", false}, {"error", nullptr}}));
  EXPECT_FALSE(connect_loopback(port));
  EXPECT_TRUE(test::closed_within(client.fd(), 2s));
  // An id that no tunnel has is no error for the stop command, which answers null as usual.
  EXPECT_TRUE(call("stop_tunnel", {{"id", "never started"}}).is_null());

  // Starting a running tunnel again waits for its old listener: no "Could not bind".
  // (A client may still meet the old listener in its last moment, so clients try again.)
  start(id);
  ASSERT_TRUE(connect_when_listening(port));
  start(id);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string echoed;
  while (echoed != "b" && std::chrono::steady_clock::now() < deadline) {
    Socket again = connect_when_listening(port);
    // A client that met the old listener may be closed without an echo. The text then stays empty
    // and the loop tries again until the deadline.
    if (again && send_all(again.fd(), "b")) echoed = receive(again.fd(), 1);
  }
  EXPECT_EQ(echoed, "b");
  EXPECT_EQ(status(id), (Json{{"id", id}, {"running", true}, {"error", nullptr}}));
}

TEST_F(Tunnels, DisconnectingInvalidatingAndVaultChangesStopTunnels) {
  TestTcpServer echo(TestTcpServer::Mode::Echo);
  const auto port = test::unused_port();
  const auto id = define("local", "127.0.0.1", port, echo.port());
  // The vault's commands fail here (there is no vault), but tunnels stop first all the same.
  const std::vector<std::pair<std::string, std::function<void()>>> endings = {
      {"disconnect_server",
       [&] {
         call("disconnect_server", {{"serverId", server_id}});
       }},
      {"change_master_password",
       [&] {
         // Called without call(), which would count the expected failure of this command against
         // the test.
         dispatcher.call("change_master_password", R"({"currentPassword":"a","newPassword":"b"})");
       }},
      {"reset_credentials",
       [&] { dispatcher.call("reset_credentials", R"({"masterPassword":"a"})"); }},
      {"save_server with another key",
       [&] {
         ServerDraft moved = test::root_key_draft("web", server);
         moved.id = server_id;
         // The changed key makes the profile a different login, so what runs on the old one must
         // end. This case comes last: a later round would have to log in with this key, and no
         // passphrase is set here.
         moved.key_path = server.client_key_with_passphrase().string();
         ASSERT_TRUE(save_server(*state, moved));
       }},
  };
  for (const auto& [label, end] : endings) {
    SCOPED_TRACE(label);
    // Every round starts the same tunnel again on the same port, so it also depends on the ending
    // before it having freed that port.
    start(id);
    Socket client = connect_when_listening(port);
    ASSERT_TRUE(send_all(client.fd(), "a"));
    ASSERT_EQ(receive(client.fd(), 1), "a");
    end();
    EXPECT_EQ(status(id), (Json{{"id", id}, {"running", false}, {"error", nullptr}}));
    EXPECT_FALSE(connect_loopback(port));
    EXPECT_TRUE(test::closed_within(client.fd(), 2s));
  }
}

TEST_F(Tunnels, ALockedVaultClosesEachClientThatNeedsASecretWhileTheTunnelListens) {
  TestTcpServer echo(TestTcpServer::Mode::Echo);
  ServerDraft draft;
  draft.name = "pw";
  draft.host = server.host();
  draft.port = server.port();
  draft.username = test::kSudoPasswordUser;
  draft.secrets.password = test::kUserPassword;
  // The vault has to be open when the server is saved, because its password is stored there.
  ASSERT_TRUE(unlock_credentials(state->vault, "master password"));
  const auto pw = save_server(*state, draft).value().server.id;
  const std::string request =
      bytes({5, 1, 0, 1, 127, 0, 0, 1}) + bytes({echo.port() >> 8, echo.port() & 0xff});

  for (const std::string kind : {"local", "socks"}) {
    SCOPED_TRACE(kind);
    const auto port = test::unused_port();
    const auto id = define(kind, "127.0.0.1", port, echo.port(), "127.0.0.1", pw);
    // The same data as the program finds it at its next start: the vault locked.
    auto locked = start_up(data.path()).value();
    // The tunnel's worker uses the state in locked. Declared after it, this object is destroyed
    // first, also when a failed assertion leaves the test early.
    struct StopAll {
      ~StopAll() { stop_all_tunnels(); }  // before `locked` goes
    } stop_all;
    // Started directly and not through the dispatcher, whose commands work on the fixture's own
    // state, where the vault is unlocked.
    ASSERT_TRUE(start_tunnel(*locked, id));
    // A client opens the way SOCKS clients do, or just connects; true when it got through.
    auto use = [&](std::string& echoed) {
      Socket client = connect_when_listening(port);
      if (!client) return false;
      if (kind == "socks") {
        send_all(client.fd(), bytes({5, 1, 0}) + request);
        // Two answers are read apart: the choice of method needs no SSH connection and can
        // succeed, while the reply to the request depends on one and is missing when the client is
        // closed.
        if (receive(client.fd(), 2) != bytes({5, 0})) return false;
        if (receive(client.fd(), 10).size() != 10) return false;  // no reply: closed
      }
      if (!send_all(client.fd(), "a")) return false;
      ::shutdown(client.fd(), SHUT_WR);
      echoed = receive_all(client.fd());
      return true;
    };

    ::testing::internal::CaptureStderr();
    for (int client = 0; client < 2; ++client) {
      std::string echoed;
      const bool through = use(echoed);
      // The two kinds fail differently. A SOCKS client gets no reply, so use() returns false. A
      // local client may connect and send before it is closed, so it can return true with nothing
      // echoed.
      EXPECT_TRUE(!through || echoed.empty()) << echoed;
    }
    const auto written = ::testing::internal::GetCapturedStderr();
    // Exactly two lines, one for each client: the second shows that the tunnel went on accepting
    // after the first had failed.
    EXPECT_EQ(count_of(written, "Quillmere tunnel connection failed: " +
                                    std::string(kMasterPasswordRequired) + "\n"),
              2u)
        << written;
    EXPECT_EQ(status(id, pw), (Json{{"id", id}, {"running", true}, {"error", nullptr}}));

    // Unlocked, the next client is carried with the password from the vault.
    ASSERT_TRUE(unlock_credentials(locked->vault, "master password"));
    std::string echoed;
    EXPECT_TRUE(use(echoed));
    // The target echoes "a" and adds "bye" when it sees the end of the client's data, so both
    // directions and the half-close work.
    EXPECT_EQ(echoed, "abye");
  }
}

TEST_F(Tunnels, ATunnelThatCannotListenSaysWhy) {
  // It holds its port for the whole test, which makes the first case below fail with an address in
  // use.
  TestTcpServer taken(TestTcpServer::Mode::Echo);
  const struct {
    std::string kind;
    std::string bind_host;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"local", "127.0.0.1", taken.port(),
       "Could not bind 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use"},
      {"socks", "0.0.0.0", 1080,
       "SOCKS5 proxies must bind to a loopback address (127.0.0.1 or ::1). Binding 0.0.0.0 would "
       "expose an unauthenticated proxy to other machines."},
      {"socks", "::ffff:127.0.0.1", 1080,
       "SOCKS5 proxies must bind to a loopback address (127.0.0.1 or ::1). Binding "
       "::ffff:127.0.0.1 would expose an unauthenticated proxy to other machines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind_host);
    const auto id = define(c.kind, c.bind_host, c.port, 1);
    start(id);
    EXPECT_EQ(ended(id), (Json{{"id", id}, {"running", false}, {"error", c.error}}));
  }
  // A SOCKS proxy on ::1 is fine, and a local tunnel may bind every address.
  const auto six = define("socks", "::1", test::unused_port(), 1);
  const auto any = define("local", "0.0.0.0", test::unused_port(), 1);
  start(six);
  start(any);
  // start() answers before the tunnel listens, so a refused address would show only a moment later
  // in the status.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status(six)["running"], true);
  EXPECT_EQ(status(any)["running"], true);
}

TEST_F(Tunnels, ASlowReaderHoldsTheSourceBackInsteadOfGrowingMemory) {
  TestTcpServer source(TestTcpServer::Mode::Source);
  const auto port = test::unused_port();
  start(define("local", "127.0.0.1", port, source.port()));
  Socket client = connect_when_listening(port);
  // 64 KiB for the client's receive buffer, so that little data can pile up at its end before the
  // source is held back.
  int small = 64 << 10;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

  // The client reads nothing: every buffer on the way fills up, then the source gets no further.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t sent = 0;
  for (int still = 0; still < 5 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    const auto now = source.bytes_sent();
    // Counts the checks in a row that found no progress; new bytes set it back to 0. Five of them,
    // about half a second, mean that the source is stuck. Zero bytes do not count, as the tunnel
    // may not have connected yet.
    still = now == sent && now > 0 ? still + 1 : 0;
    sent = now;
  }
  EXPECT_GT(sent, 0u);
  // Well above what the buffers should take up, but soon passed by a tunnel that keeps everything
  // it reads from the source.
  EXPECT_LT(sent, 64u << 20) << "the source was never held back";

  // Held back, the tunnel neither grows nor works: its worker sleeps until the client reads.
  const auto memory_before = resident_bytes();
  // The clock covers the source's thread too, but that one is blocked in its send by now. What the
  // next second adds therefore comes mainly from the tunnel.
  const auto cpu_before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(source.bytes_sent(), 64u << 20);
  // Leaves 16 MiB for unrelated changes in memory. A tunnel that went on storing data would pass
  // that quickly at loopback speed.
  EXPECT_LT(resident_bytes(), memory_before + (16u << 20));
  // 100 ms of work in a second of waiting is a tenth of one core; a loop that polls without
  // sleeping would use close to the full second.
  EXPECT_LT(process_cpu_time() - cpu_before, 100ms) << "the tunnel spins while it waits";

  // Reading again lets it flow.
  EXPECT_EQ(receive(client.fd(), 8u << 20).size(), 8u << 20);
}

}  // namespace
}  // namespace qm
