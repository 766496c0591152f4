// Tunnels next to OpenSSH's own forwarding, on the same loopback sshd in the same run:
//   - one 1 GiB stream through a local tunnel against `ssh -L`, and through SOCKS against `ssh -D`
//   - 1-byte ping-pong on one connection through a local tunnel against `ssh -L`
//   - a new connection (connect, send 1 byte, get the echo) against `ssh -L`
//   - 200 concurrent connections through one SOCKS tunnel: all complete; threads and memory
// It also names the cipher and MAC libssh2 negotiated, which bound its throughput.
#include <arpa/inet.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "integration/tunnels/tunnel_servers.h"
#include "ssh/session.h"
#include "store/tunnel_definitions.h"
#include "tunnels/tunnel_table.h"

using namespace qm;
using namespace qm::bench;
using test::connect_loopback;
using test::connect_when_listening;
using test::send_all;

namespace {

// 1 GiB is exactly 1024 of the 1 MiB blocks stream_mbps sends, so the bytes sent add up to this
// figure and the reader can test for equality.
constexpr std::uint64_t kStreamBytes = 1ull << 30;

// Takes the first word of each line as the key and skips the rest of that line, so "Threads:" can
// match only at the start of a line. Gives 0 when no such line is found.
std::uint64_t threads_now() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      std::uint64_t n = 0;
      status >> n;
      return n;
    }
    status.ignore(1024, '\n');
  }
  return 0;
}

// The second field of statm is the resident set in pages. The multiplication binds tighter than
// the shift, so pages become bytes before they become MiB: 5120 pages of 4096 bytes give 20.
// Fractions are dropped.
std::uint64_t resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

Socket socks_open(std::uint16_t proxy, std::uint16_t target) {
  Socket client = connect_loopback(proxy);
  if (!client) return client;
  const std::string request = {5,
                               1,
                               0,
                               5,
                               1,
                               0,
                               1,
                               127,
                               0,
                               0,
                               1,
                               static_cast<char>(target >> 8),
                               static_cast<char>(target & 0xff)};
  send_all(client.fd(), request);
  // Two bytes choose the method and ten answer CONNECT with an IPv4 address. They must be consumed
  // here, or they would be counted as echoed data later.
  if (test::receive(client.fd(), 12).size() != 12) return Socket();
  return client;
}

// Sends 1 GiB and reads the echo back at the same time; MB/s of the round.
double stream_mbps(Socket client) {
  const std::string block(1 << 20, 'q');
  // Writing needs its own thread: if one thread sent everything before reading, the echo would
  // fill the buffers in both directions and both ends would stall. The thread uses `client` and
  // `block` by reference, so it has to be joined before they go away.
  std::thread writer([&] {
    for (std::uint64_t sent = 0; sent < kStreamBytes; sent += block.size()) {
      if (!send_all(client.fd(), block)) return;
    }
  });
  const auto ms = time_ms([&] {
    std::uint64_t got = 0;
    char buffer[1 << 16];
    while (got < kStreamBytes) {
      const ssize_t n = ::recv(client.fd(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    require(got == kStreamBytes, "the stream was cut short");
  });
  writer.join();
  // Decimal megabytes, counted one way although each byte also travels back: 1073.74 MB in 2000 ms
  // gives 536.87 MB/s.
  return static_cast<double>(kStreamBytes) / 1e6 / (ms / 1000.0);
}

// Mean time per round, not a median. One byte is in flight at a time, as the next is sent only
// after the echo is back: 2000 rounds in 300 ms give 0.15 ms.
double ping_pong_ms(Socket client, int rounds) {
  char byte = 'x';
  return time_ms([&] {
           for (int i = 0; i < rounds; ++i) {
             require(::send(client.fd(), &byte, 1, 0) == 1 && ::recv(client.fd(), &byte, 1, 0) == 1,
                     "ping-pong failed");
           }
         }) /
         rounds;
}

// The echoed byte is part of each round because a local connect can succeed before the far end is
// reached. Destroying the Socket also falls within the measured time.
double new_connection_ms(std::uint16_t port, int rounds) {
  return time_ms([&] {
           for (int i = 0; i < rounds; ++i) {
             Socket client = connect_loopback(port);
             char byte = 'x';
             require(client && ::send(client.fd(), &byte, 1, 0) == 1 &&
                         ::recv(client.fd(), &byte, 1, 0) == 1,
                     "a new connection failed");
           }
         }) /
         rounds;
}

// `ssh -N` with one forwarding option, until destroyed.
class OpenSshForward {
 public:
  OpenSshForward(const TrustedServer& bench, const std::vector<std::string>& forward) {
    std::vector<std::string> argv = {"ssh", "-N",
                                     "-o",  "BatchMode=yes",
                                     "-o",  "UserKnownHostsFile=" + bench.known_hosts.string(),
                                     "-o",  "StrictHostKeyChecking=yes",
                                     "-i",  bench.server.client_key().string(),
                                     "-p",  std::to_string(bench.server.port())};
    argv.insert(argv.end(), forward.begin(), forward.end());
    argv.push_back("root@" + bench.server.host());
    // These pointers refer to the strings in `argv`, so they are collected only after its last
    // push_back; a later reallocation would leave them dangling.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    require(posix_spawnp(&m_pid, "ssh", nullptr, nullptr, args.data(), environ) == 0,
            "could not start ssh");
  }
  // `ssh -N` runs until it is told to stop, so the signal comes before the wait, which then reaps
  // the child.
  ~OpenSshForward() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }

 private:
  pid_t m_pid = -1;
};

// Saves the definition first, since start_tunnel finds it by the saved id.
std::string define(BenchProfile& profile, const std::string& kind, std::uint16_t port,
                   std::uint16_t target) {
  TunnelInput input;
  input.server_id = profile.id;
  input.name = kind;
  input.kind = kind;
  input.bind_host = "127.0.0.1";
  input.bind_port = port;
  input.target_host = "127.0.0.1";
  input.target_port = target;
  auto saved = save_tunnel(profile.state->db, input);
  require(saved.has_value(), saved ? "" : saved.error());
  require(start_tunnel(*profile.state, saved->id).has_value(), "could not start the tunnel");
  return saved->id;
}

// The ratio is ours divided by OpenSSH's, so above 1 is better for MB/s and worse for ms. The goal
// is only printed; a missed one does not fail the run.
void print_row(const std::string& what, double ours, double openssh, const char* unit,
               const char* goal) {
  fmt::print("{:<44} {:>9.2f} {} {:>9.2f} {} {:>6.2f}  {}\n", what, ours, unit, openssh, unit,
             ours / openssh, goal);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  TrustedServer bench;
  BenchProfile profile = root_profile(bench);
  test::TestTcpServer echo(test::TestTcpServer::Mode::Echo);

  {
    // This session serves only to read the negotiated methods and ends with the block, before
    // anything is measured.
    auto session = establish_session(load_profile(profile.state->db, profile.id).value(),
                                     session_sources(*profile.state), nullptr);
    require(session.has_value(), session ? "" : session.error());
    fmt::print("libssh2 {}: cipher {}, MAC {}\n", LIBSSH2_VERSION,
               libssh2_session_methods(session->get(), LIBSSH2_METHOD_CRYPT_CS),
               libssh2_session_methods(session->get(), LIBSSH2_METHOD_MAC_CS));
  }

  const auto local_port = test::unused_port();
  const auto socks_port = test::unused_port();
  define(profile, "local", local_port, echo.port());
  // A SOCKS client names its destination in each request, so the echo server's port is passed to
  // socks_open instead of being set here.
  define(profile, "socks", socks_port, 1);
  const auto ssh_l_port = test::unused_port();
  const auto ssh_d_port = test::unused_port();
  OpenSshForward ssh_l(bench, {"-L", fmt::format("{}:127.0.0.1:{}", ssh_l_port, echo.port())});
  OpenSshForward ssh_d(bench, {"-D", fmt::format("127.0.0.1:{}", ssh_d_port)});
  // Starting ssh returns before it listens, so every port is tried before the first measurement.
  require(connect_when_listening(local_port) && connect_when_listening(ssh_l_port) &&
              connect_when_listening(socks_port) && connect_when_listening(ssh_d_port),
          "a tunnel did not start listening");

  fmt::print("{:<44} {:>12} {:>12} {:>6}  {}\n", "", "Quillmere", "OpenSSH", "ratio", "goal");
  print_row("1 GiB echoed through a local tunnel (MB/s)", stream_mbps(connect_loopback(local_port)),
            stream_mbps(connect_loopback(ssh_l_port)), "  ", ">= 0.90 x ssh -L");
  print_row("1 GiB echoed through SOCKS (MB/s)", stream_mbps(socks_open(socks_port, echo.port())),
            stream_mbps(socks_open(ssh_d_port, echo.port())), "  ", ">= 0.90 x ssh -D");
  print_row("1-byte ping-pong, one connection (ms)",
            ping_pong_ms(connect_loopback(local_port), 2000),
            ping_pong_ms(connect_loopback(ssh_l_port), 2000), "", "<= 1.20 x ssh -L");
  print_row("new connection, 1 byte echoed (ms)", new_connection_ms(local_port, 200),
            new_connection_ms(ssh_l_port, 200), "", "<= 2.00 x ssh -L");

  // Taken after the earlier measurements, with both tunnels already running, so the difference
  // shows what the 200 connections add to this process.
  const auto threads_before = threads_now();
  const auto memory_before = resident_mib();
  std::atomic<int> completed{0};
  std::vector<Socket> clients;
  // All connections are opened before any is used, which keeps them open together. A failed one
  // stays as an empty Socket and lowers the completed count rather than ending the run.
  for (int i = 0; i < 200; ++i) clients.push_back(socks_open(socks_port, echo.port()));
  const auto threads_during = threads_now();
  for (auto& client : clients) {
    if (client && send_all(client.fd(), "hello") && test::receive(client.fd(), 5) == "hello") {
      ++completed;
    }
  }
  // Memory is read here while the clients are still open; they are released only afterwards.
  fmt::print(
      "200 concurrent SOCKS connections: {} completed; threads {} -> {}; memory {} -> {} MiB\n",
      completed.load(), threads_before, threads_during, memory_before, resident_mib());
  clients.clear();
  stop_all_tunnels();
  return 0;
}
