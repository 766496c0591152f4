// What a dashboard load costs, next to OpenSSH running the same overview script.
//
//   scripts/bench.sh dashboard [runs]
//
// Starts its own sshd on 127.0.0.1 (as the tests do; run as root), then prints the 10th, 50th
// and 90th percentile of:
//   - get_dashboard on a cached connection (probe, script, parsing, history stamp);
//   - `ssh -S <control socket> host 'LC_ALL=C sh -s' < overview.sh` over an OpenSSH master
//     connection started beforehand.
// Both include the script's 0.25-second sampling pause. Target: not slower at the median.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "screens/overview.h"
#include "ssh/server_call.h"

using namespace qm::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  TrustedServer bench;
  const auto& [home, server, known_hosts] = bench;
  const std::string script = (home.path() / "overview.sh").string();
  std::ofstream(script) << qm::overview_script();

  auto [state, id] = root_profile(bench);

  const std::string control = (home.path() / "control").string();
  const std::vector<std::string> common = {"ssh",
                                           "-o",
                                           "BatchMode=yes",
                                           "-o",
                                           "UserKnownHostsFile=" + known_hosts.string(),
                                           "-i",
                                           server.client_key().string(),
                                           "-p",
                                           std::to_string(server.port()),
                                           "-S",
                                           control};
  auto ssh = [&](std::vector<std::string> tail) {
    std::vector<std::string> cmd = common;
    cmd.insert(cmd.end(), tail.begin(), tail.end());
    return cmd;
  };
  require(run_process(ssh({"-M", "-f", "-N", "-o", "ControlPersist=yes", "root@127.0.0.1"})) == 0,
          "could not start the OpenSSH master connection");
  const auto [ours, openssh] = spreads_in_turns(
      3, runs,
      [&] {
        auto cards = qm::use_connection(*state, id, std::nullopt, qm::get_dashboard);
        require(cards.has_value(), cards ? "" : cards.error());
      },
      [&] {
        require(run_process(ssh({"root@127.0.0.1", "LC_ALL=C sh -s"}), script) == 0,
                "ssh -S failed to run the overview script");
      });
  run_process(ssh({"-O", "exit", "root@127.0.0.1"}));

  fmt::print("{:<10} {:>12} {:>12} {:>12}\n", "ms", "get_dashboard", "ssh -S", "ratio");
  const std::pair<const char*, double Spread::*> rows[] = {
      {"p10", &Spread::p10}, {"median", &Spread::p50}, {"p90", &Spread::p90}};
  for (const auto& [name, member] : rows) {
    fmt::print("{:<10} {:>12.2f} {:>12.2f} {:>12.2f}\n", name, ours.*member, openssh.*member,
               ours.*member / openssh.*member);
  }
  fmt::print("target: median ratio <= 1.00 ({} runs each)\n", runs);
  return 0;
}
