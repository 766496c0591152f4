// Live log streams and log snapshots on a booted Debian 12 server, next to OpenSSH over a
// multiplexed connection (`ssh -S`):
//   - latency: a line appended to a file under /run (tmpfs: tail -F hears of it at once), from
//     the moment it is written on the server until it reaches the page side as a
//     "log-stream-output" event, against `ssh -S … tail -F` on the same file at the same time;
//     the same for a `logger` line and `journalctl --follow` (journald adds its own delay to
//     both). The server shares this machine's clock, so each line carries its write time;
//   - burst: `seq 100000` appended to a file at full speed arrives complete and in order, how
//     long it takes next to `ssh -S … tail -F`, and this process's peak memory (VmHWM);
//   - get_logs of 5,000 journal lines on a cached connection against the same journalctl
//     command over ssh -S.
//
//   scripts/bench.sh log_streams [latency lines, default 40] [snapshot runs, default 10]
//
// Boots a plain test server (tests/support/test_server.h; run as root).
// Targets: file latency median under 30 ms; get_logs at most 1.1 times ssh -S at the median.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/server_commands.h"
#include "app/startup.h"
#include "bench_support.h"
#include "core/ids.h"
#include "core/script_output.h"
#include "live/log_streams.h"
#include "page_side.h"
#include "screens/logs.h"
#include "ssh/connections.h"
#include "ssh/server_call.h"
#include "support/root_draft.h"
#include "support/test_server.h"

namespace {

using namespace qm::bench;
using namespace std::chrono_literals;

double realtime_ns() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

// Lines "TAG<n> <ns since the epoch when written>" found in `text`, by n: the time from writing
// to now, in milliseconds, for those not seen before.
void stamp_arrivals(const std::string& text, const std::string& tag,
                    std::map<int, double>& latencies) {
  const double now = realtime_ns();
  for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    const auto space = text.find(' ', at);
    const auto end = text.find('\n', at);
    if (space == std::string::npos || end == std::string::npos || space > end) continue;
    const int n = std::atoi(text.substr(at + tag.size(), space - at - tag.size()).c_str());
    const double written = std::atof(text.substr(space + 1, end - space - 1).c_str());
    if (!latencies.contains(n)) latencies[n] = (now - written) / 1e6;
  }
}

// An OpenSSH command whose output a thread reads as it comes, stamping tagged lines.
class Follower {
 public:
  Follower(const std::vector<std::string>& argv, std::string tag) : m_tag(std::move(tag)) {
    int fds[2];
    require(::pipe2(fds, O_CLOEXEC) == 0, "pipe failed");
    m_pid = ::fork();
    require(m_pid >= 0, "fork failed");
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    m_fd = fds[0];
    m_reader = std::jthread([this] { read_all(); });
  }
  ~Follower() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_reader.join();
    ::close(m_fd);
  }
  std::map<int, double> latencies() {
    std::lock_guard lock(m_mutex);
    return m_latencies;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_latencies.clear();
    m_bytes = 0;
  }
  std::size_t bytes() {
    std::lock_guard lock(m_mutex);
    return m_bytes;
  }
  bool seen(std::string_view text) {
    std::lock_guard lock(m_mutex);
    return m_tail.find(text) != std::string::npos;
  }

 private:
  void read_all() {
    char buffer[65536];
    for (;;) {
      const auto got = ::read(m_fd, buffer, sizeof buffer);
      if (got <= 0) return;
      std::lock_guard lock(m_mutex);
      m_bytes += static_cast<std::size_t>(got);
      m_pending.append(buffer, static_cast<std::size_t>(got));
      const auto last = m_pending.rfind('\n');
      if (last == std::string::npos) continue;
      stamp_arrivals(m_pending.substr(0, last + 1), m_tag, m_latencies);
      m_tail = m_pending.substr(m_pending.size() > 64 ? m_pending.size() - 64 : 0);
      m_pending.erase(0, last + 1);
    }
  }

  std::string m_tag;
  pid_t m_pid = -1;
  int m_fd = -1;
  std::mutex m_mutex;
  std::string m_pending;
  std::string m_tail;
  std::size_t m_bytes = 0;
  std::map<int, double> m_latencies;
  std::jthread m_reader;
};

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kib = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kib;
      break;
    }
  }
  return kib / 1024.0;
}

std::vector<double> values_of(const std::map<int, double>& latencies) {
  std::vector<double> values;
  for (const auto& [n, ms] : latencies) values.push_back(ms);
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 40;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  qm::test::TestServer server(qm::test::TestServerProfile::Plain);
  qm::test::TestServerHome home(server);

  auto state = qm::start_up(home.path() / "data");
  require(state.has_value(), state ? "" : state.error());
  auto saved = qm::save_server(**state, qm::test::root_key_draft("bench", server));
  require(saved.has_value(), saved ? "" : saved.error());
  const std::string id = saved->server.id;

  const OpenSshMaster ssh(home.path().string(), server.host(), server.client_key().string());
  const std::string& target = ssh.target();
  auto on_server = [&](const std::string& line) {
    require(run_process(ssh({target, line})) == 0, "ssh -S could not run: " + line);
  };
  on_server(": > /run/qm-bench.log; : > /run/qm-burst.log");

  PageSide page{"log-stream-output", "log-stream-closed"};
  qm::LogStreams streams;
  auto follow = [&](qm::LogsRequest logs) {
    auto started =
        streams.start(**state, page.sink(), {qm::new_uuid_v4(), id, std::move(logs)}, std::nullopt);
    require(started.has_value(), started ? "" : started.error());
    return started->session_id;
  };

  // Latency: both followers read the same lines, written one at a time.
  const auto latency = [&](qm::LogsRequest logs, const std::vector<std::string>& reference,
                           const std::string& tag, const std::string& write_line) {
    page.reset();
    Follower openssh(ssh(reference), tag);
    const auto stream = follow(std::move(logs));
    std::this_thread::sleep_for(1s);  // both followers have started reading
    std::map<int, double> ours;
    for (int i = 1; i <= lines; ++i) {
      on_server(fmt::format(fmt::runtime(write_line), i));
      page.wait([&](const std::string& output, int) {
        stamp_arrivals(output, tag, ours);
        return ours.contains(i);
      });
      for (int tries = 0; tries < 500 && !openssh.latencies().contains(i); ++tries) {
        std::this_thread::sleep_for(2ms);
      }
      page.reset();
    }
    require(streams.close(stream).has_value(), "close_log_stream failed");
    page.wait([](const std::string&, int closed) { return closed > 0; });
    return std::pair{spread_of(values_of(ours)), spread_of(values_of(openssh.latencies()))};
  };
  qm::LogsRequest file_logs;
  file_logs.source = "file";
  file_logs.file_path = "/run/qm-bench.log";
  const auto [file_ours, file_openssh] =
      latency(file_logs, {target, "tail -n 0 -F /run/qm-bench.log"}, "FILE",
              "echo FILE{} $(date +%s%N) >> /run/qm-bench.log");
  qm::LogsRequest journal_logs;
  journal_logs.source = "system";
  const auto [journal_ours, journal_openssh] =
      latency(journal_logs, {target, "journalctl -n 0 --no-pager -o short-iso --follow"}, "JRNL",
              "logger -t qmbench JRNL{} $(date +%s%N)");

  // Burst: 100,000 lines appended at once.
  page.reset();
  page.keep(1 << 20);
  Follower openssh_burst(ssh({target, "tail -n 0 -F /run/qm-burst.log"}), "none");
  const auto burst_stream = follow([] {
    qm::LogsRequest logs;
    logs.source = "file";
    logs.file_path = "/run/qm-burst.log";
    return logs;
  }());
  std::this_thread::sleep_for(1s);
  const double rss_before = peak_rss_mib();
  const auto burst_began = std::chrono::steady_clock::now();
  on_server("seq 100000 >> /run/qm-burst.log");
  double ours_burst_s = 0;
  double openssh_burst_s = 0;
  bool ours_done = false;
  while (!ours_done || openssh_burst_s == 0) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - burst_began).count();
    if (!ours_done) {
      page.wait([&](const std::string& output, int) {
        ours_done = output.ends_with("\n100000\n");
        return true;
      });
      if (ours_done) ours_burst_s = elapsed;
    }
    if (openssh_burst_s == 0 && openssh_burst.seen("\n100000\n")) openssh_burst_s = elapsed;
    require(elapsed < 120, "the burst did not arrive within two minutes");
    std::this_thread::sleep_for(1ms);
  }
  std::string burst;
  page.wait([&](const std::string& output, int) {
    burst = output;
    return true;
  });
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  const bool complete_in_order = burst == expected;
  const double rss_after = peak_rss_mib();
  require(streams.close(burst_stream).has_value(), "close_log_stream failed");

  // get_logs of 5,000 journal lines.
  on_server("for i in $(seq 6); do seq 1000 | logger -t qmfill; done");
  qm::LogsRequest snapshot;
  snapshot.source = "system";
  snapshot.lines = 5000;
  const auto plan = qm::check_logs_request(snapshot).value();
  const std::string script_path = (home.path() / "empty").string();
  std::ofstream(script_path).flush();
  const auto [get_logs, reference] = spreads_in_turns(
      2, runs,
      [&] {
        auto text = qm::use_connection(**state, id, std::nullopt, [&](qm::ServerCall& call) {
          return qm::get_logs(call, plan);
        });
        require(text && qm::split_lines(*text).size() >= 5000,
                text ? "too few lines" : text.error());
      },
      [&] {
        require(run_process(ssh({target, "journalctl -n 5000 --no-pager -o short-iso"}),
                            script_path) == 0,
                "ssh -S failed");
      });
  streams.shut_down();
  qm::drop_all_connections();

  fmt::print("\n{:<50} {:>12} {:>12} {:>8}  {}\n", "measure", "ours", "ssh -S", "ratio", "target");
  const auto row = [](const std::string& name, double ours, double theirs, const char* target) {
    fmt::print("{:<50} {:>9.2f} ms {:>9.2f} ms {:>8.2f}  {}\n", name, ours, theirs, ours / theirs,
               target);
  };
  row(fmt::format("file line to event, median ({} lines)", lines), file_ours.p50, file_openssh.p50,
      "< 30 ms");
  row("  10th percentile", file_ours.p10, file_openssh.p10, "");
  row("  90th percentile", file_ours.p90, file_openssh.p90, "");
  row(fmt::format("logger line to event, median ({} lines)", lines), journal_ours.p50,
      journal_openssh.p50, "journald's own delay");
  row("  10th percentile", journal_ours.p10, journal_openssh.p10, "");
  row("  90th percentile", journal_ours.p90, journal_openssh.p90, "");
  row("100,000-line burst, until the last line", ours_burst_s * 1000, openssh_burst_s * 1000, "");
  fmt::print("{:<50} {:>12} {:>12}\n", "  burst complete and in order",
             complete_in_order ? "yes" : "NO", "");
  fmt::print("{:<50} {:>9.1f} MiB {:>9.1f} MiB\n", "  peak RSS of this process before / after",
             rss_before, rss_after);
  row(fmt::format("get_logs 5,000 journal lines, median ({} runs)", runs), get_logs.p50,
      reference.p50, "<= 1.10");
  row("  10th percentile", get_logs.p10, reference.p10, "");
  row("  90th percentile", get_logs.p90, reference.p90, "");
  return complete_in_order ? 0 : 1;
}
