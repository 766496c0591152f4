// Small shared pieces of the benchmark programs: medians, timing loops, running a reference
// tool, and stopping with a message when a step fails.
#pragma once

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qm::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Median wall time of `runs` calls in milliseconds, after `warmup` untimed calls.
template <class F>
double median_ms(int warmup, int runs, F&& once) {
  for (int i = 0; i < warmup; ++i) once();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return median(std::move(samples));
}

// Runs a program found on PATH and returns its exit status (-1 when it could not run).
inline int run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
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

}  // namespace qm::bench
