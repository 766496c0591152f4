// What connect_server costs, next to OpenSSH on the same test server.
//
//   scripts/bench.sh connect_server [runs]
//
// Starts its own sshd on 127.0.0.1 (as the tests do; run as root), then prints medians of:
//   - connect_server on a cached connection (probe plus history stamp) against a multiplexed
//     `ssh -S <control socket> host :` (target: at most 0.5x);
//   - a cold connect_server (connect, handshake, host key, login) against
//     `ssh -o BatchMode=yes host true` (target: at most 0.5x).
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "ssh/server_call.h"

using namespace qm::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  TrustedServer bench;
  const auto& [home, server, known_hosts] = bench;

  auto [state, id] = root_profile(bench);

  auto connect = [&] {
    auto connected = qm::use_connection(*state, id, std::nullopt, qm::connect_server);
    require(connected.has_value(), connected ? "" : connected.error());
  };
  const double cached = median_ms(5, runs, connect);
  const double cold = median_ms(5, runs, [&] {
    qm::drop_all_connections();
    connect();
  });

  const std::string port = std::to_string(server.port());
  const std::vector<std::string> common = {"-o", "BatchMode=yes",
                                           "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                           "-i", server.client_key().string(),
                                           "-p", port};
  auto ssh = [&](std::vector<std::string> extra, std::vector<std::string> tail) {
    std::vector<std::string> cmd = {"ssh"};
    cmd.insert(cmd.end(), common.begin(), common.end());
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.insert(cmd.end(), tail.begin(), tail.end());
    return cmd;
  };
  const std::string control = (home.path() / "control").string();
  require(run_process(ssh({"-S", control, "-M", "-f", "-N", "-o", "ControlPersist=yes"},
                          {"root@127.0.0.1"})) == 0,
          "could not start the OpenSSH master connection");
  const double multiplexed = median_ms(5, runs, [&] {
    run_process(ssh({"-S", control}, {"root@127.0.0.1", ":"}));
  });
  run_process(ssh({"-S", control, "-O", "exit"}, {"root@127.0.0.1"}));
  const double full = median_ms(5, runs, [&] { run_process(ssh({}, {"root@127.0.0.1", "true"})); });

  fmt::print("{:<44} {:>10} {:>11} {:>7}  {}\n", "measure", "ours", "OpenSSH", "ratio", "target");
  fmt::print("{:<44} {:>7.2f} ms {:>8.2f} ms {:>7.2f}  {}\n",
             "connect_server, cached, vs ssh -S host :", cached, multiplexed, cached / multiplexed,
             "<= 0.50");
  fmt::print("{:<44} {:>7.2f} ms {:>8.2f} ms {:>7.2f}  {}\n",
             "connect_server, cold, vs ssh host true", cold, full, cold / full, "<= 0.50");
  return 0;
}
