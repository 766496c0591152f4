// Terminals next to OpenSSH on the loopback test server:
//   - keystroke echo: one character into `cat` on a pty until its echo comes back as a
//     "terminal-output" event, against `ssh -tt … cat` driven through a pseudo-terminal (median);
//   - throughput: `head -c SIZE /dev/urandom | base64` in a terminal, counted as events the page
//     side takes from the window's event batcher (each batch serialised as the window does and
//     acknowledged), against `ssh -tt host '…' > /dev/null`;
//   - memory: what ten open terminals add to this process (PSS; the backend only — the window's
//     WebKit processes are not part of this program).
//
//   bench_terminals [echo runs, default 200] [throughput MiB of random data, default 200]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_server.h"
#include "bench_support.h"
#include "core/events.h"
#include "core/ids.h"
#include "live/terminals.h"
#include "page_side.h"

namespace {

using namespace qm::bench;
using Clock = std::chrono::steady_clock;

std::string start(qm::Terminals& terminals, BenchProfile& profile, qm::EventSink& sink,
                  std::optional<std::string> command) {
  qm::TerminalRequest request{qm::new_uuid_v4(), profile.id, 120, 40, std::move(command)};
  auto started = terminals.start(*profile.state, sink, request, std::nullopt);
  require(started.has_value(), started ? "" : started.error());
  return started->session_id;
}

double pss_mib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  double kib = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kib;
      break;
    }
  }
  return kib / 1024.0;
}

std::vector<std::string> ssh_command(const TrustedServer& bench) {
  return {"ssh",
          "-tt",
          "-o",
          "BatchMode=yes",
          "-o",
          "UserKnownHostsFile=" + bench.known_hosts.string(),
          "-i",
          bench.server.client_key().string(),
          "-p",
          std::to_string(bench.server.port()),
          "root@127.0.0.1"};
}

// `ssh -tt … cat` on a pseudo-terminal of its own: the time from writing one character to its
// master until the echo is read back.
std::vector<double> openssh_echo(const TrustedServer& bench, int runs) {
  int master = -1;
  auto argv = ssh_command(bench);
  argv.push_back("stty raw -echo; cat");
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  require(pid >= 0, "forkpty failed");
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Raw on our side too, so each character goes at once.
  termios modes{};
  tcgetattr(master, &modes);
  cfmakeraw(&modes);
  tcsetattr(master, TCSANOW, &modes);
  auto read_until = [&](char wanted) {
    char c = 0;
    for (;;) {
      pollfd fd{master, POLLIN, 0};
      require(::poll(&fd, 1, 20'000) == 1, "ssh -tt gave no echo");
      require(::read(master, &c, 1) == 1, "ssh -tt ended");
      if (c == wanted) return;
    }
  };
  // The remote cat is ready once a first character comes back.
  require(::write(master, "!", 1) == 1, "write failed");
  read_until('!');
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const auto sent = Clock::now();
    require(::write(master, &c, 1) == 1, "write failed");
    read_until(c);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  ::kill(pid, SIGTERM);
  ::close(master);
  waitpid(pid, nullptr, 0);
  return samples;
}

std::vector<double> our_echo(qm::Terminals& terminals, BenchProfile& profile, PageSide& page,
                             int runs) {
  const auto id = start(terminals, profile, page.sink(), "stty raw -echo; cat");
  std::vector<double> samples;
  page.reset();
  require(terminals.input(id, "!").has_value(), "terminal_input failed");
  page.wait([](const std::string& output, int) { return output.find('!') != std::string::npos; });
  for (int i = 0; i < runs; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    page.reset();
    const auto sent = Clock::now();
    require(terminals.input(id, std::string(1, c)).has_value(), "terminal_input failed");
    page.wait([&](const std::string& output, int) { return output.find(c) != std::string::npos; });
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  require(terminals.close(id).has_value(), "close_terminal failed");
  page.wait([](const std::string&, int closed) { return closed > 0; });
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 200;
  TrustedServer bench;
  auto profile = root_profile(bench);
  PageSide page{"terminal-output", "terminal-closed"};
  qm::Terminals terminals;

  const auto ours = spread_of(our_echo(terminals, profile, page, runs));
  const auto openssh = spread_of(openssh_echo(bench, runs));

  // Throughput.
  const std::string producer = fmt::format("head -c {}M /dev/urandom | base64", mib);
  page.reset();
  const auto began = Clock::now();
  start(terminals, profile, page.sink(), producer);
  page.wait([](const std::string&, int closed) { return closed > 0; });
  const double our_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double our_mib_s = static_cast<double>(page.output_bytes()) / (1 << 20) / our_seconds;
  auto reference = ssh_command(bench);
  std::string line;
  for (const auto& part : reference) line += "'" + part + "' ";
  const auto ref_began = Clock::now();
  require(run_process({"sh", "-c", line + "'" + producer + "' > /dev/null"}) == 0,
          "ssh -tt could not run the throughput command");
  const double ref_seconds = std::chrono::duration<double>(Clock::now() - ref_began).count();
  // base64 writes 4 bytes for 3 and a line break after 76; the pty turns it into CR LF.
  const double produced_mib = static_cast<double>(mib) * 4.0 / 3.0 * 78.0 / 76.0;
  const double ref_mib_s = produced_mib / ref_seconds;

  // Memory: ten open shells.
  page.reset();
  const double pss_before = pss_mib();
  std::vector<std::string> shells;
  for (int i = 0; i < 10; ++i)
    shells.push_back(start(terminals, profile, page.sink(), std::nullopt));
  for (const auto& id : shells) {
    require(terminals.input(id, "echo rea\"\"dy\r").has_value(), "terminal_input failed");
  }
  page.wait([](const std::string& output, int) {
    std::size_t count = 0;
    for (auto at = output.find("ready\r\n"); at != std::string::npos;
         at = output.find("ready\r\n", at + 1)) {
      ++count;
    }
    return count >= 10;
  });
  const double pss_after = pss_mib();
  terminals.shut_down();

  fmt::print("{:<52} {:>12} {:>12} {:>8}  {}\n", "measure", "ours", "reference", "ratio", "target");
  fmt::print("{:<52} {:>9.2f} ms {:>9.2f} ms {:>8.2f}  {}\n",
             "keystroke echo vs ssh -tt on a pty (median)", ours.p50, openssh.p50,
             ours.p50 / openssh.p50, "<= 1.20");
  fmt::print("{:<52} {:>9.2f} ms {:>9.2f} ms\n", "  10th / 90th percentile, ours", ours.p10,
             ours.p90);
  fmt::print("{:<52} {:>9.2f} ms {:>9.2f} ms\n", "  10th / 90th percentile, ssh -tt", openssh.p10,
             openssh.p90);
  fmt::print("{:<52} {:>6.1f} MiB/s {:>6.1f} MiB/s {:>8.2f}  {}\n",
             fmt::format("{} MiB urandom | base64 as events vs ssh -tt", mib), our_mib_s, ref_mib_s,
             our_mib_s / ref_mib_s, ">= 0.50");
  fmt::print("{:<52} {:>9.1f} MiB {:>12} {:>8}  {}\n", "PSS added by ten open terminals (backend)",
             pss_after - pss_before, "", "", "<= 60 MiB");
  return 0;
}
