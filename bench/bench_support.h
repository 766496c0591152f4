// Small shared pieces of the benchmark programs: medians, timing loops, running a reference
// tool, and stopping with a message when a step fails.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qm::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Wall time of one call in milliseconds.
template <class F>
double time_ms(F&& once) {
  const auto start = std::chrono::steady_clock::now();
  once();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Median wall time of `runs` calls in milliseconds, after `warmup` untimed calls.
template <class F>
double median_ms(int warmup, int runs, F&& once) {
  for (int i = 0; i < warmup; ++i) once();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) samples.push_back(time_ms(once));
  return median(std::move(samples));
}

// The 10th, 50th and 90th percentile of timed calls, in milliseconds.
struct Spread {
  double p10 = 0;
  double p50 = 0;
  double p90 = 0;
};

// The 10th, 50th and 90th percentile of some samples.
inline Spread spread_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  auto at = [&](double share) {
    return samples[static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.1), at(0.5), at(0.9)};
}

// Two contenders timed in turns, so that a change of load on the machine during the run weighs on
// both alike.
template <class A, class B>
std::pair<Spread, Spread> spreads_in_turns(int warmup, int runs, A&& a, B&& b) {
  for (int i = 0; i < warmup; ++i) {
    a();
    b();
  }
  std::vector<double> first;
  std::vector<double> second;
  for (int i = 0; i < runs; ++i) {
    first.push_back(time_ms(a));
    second.push_back(time_ms(b));
  }
  return {spread_of(std::move(first)), spread_of(std::move(second))};
}

// Runs a program found on PATH and returns its exit status (-1 when it could not run). With
// `stdin_path` its standard input is that file and its standard output is discarded.
inline int run_process(const std::vector<std::string>& argv, const std::string& stdin_path = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdin_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void require(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "benchmark stopped: {}\n", what);
    std::exit(1);
  }
}

// An OpenSSH master connection to a server as root, for the references that run the same
// command over `ssh -S`: `ssh({target, "uname"})` is the command line of one such run. The master
// is started at once, its control socket in `home`, and ended when this goes.
class OpenSshMaster {
 public:
  OpenSshMaster(const std::string& home, const std::string& host, const std::string& client_key)
      : m_known_hosts(home + "/.ssh/known_hosts"),
        m_key(client_key),
        m_control(home + "/control"),
        m_target("root@" + host) {
    require(run_process((*this)({"-M", "-f", "-N", "-o", "ControlPersist=yes", m_target})) == 0,
            "could not start the OpenSSH master connection");
  }
  OpenSshMaster(const OpenSshMaster&) = delete;
  OpenSshMaster& operator=(const OpenSshMaster&) = delete;
  ~OpenSshMaster() { run_process((*this)({"-O", "exit", m_target})); }

  const std::string& target() const { return m_target; }

  std::vector<std::string> operator()(std::vector<std::string> tail) const {
    std::vector<std::string> command = {
        "ssh", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + m_known_hosts, "-i",
        m_key, "-S", m_control};
    command.insert(command.end(), tail.begin(), tail.end());
    return command;
  }

 private:
  std::string m_known_hosts;
  std::string m_key;
  std::string m_control;
  std::string m_target;
};

}  // namespace qm::bench
