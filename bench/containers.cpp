// What the containers section of the container view costs on a booted Debian 12 server with
// Docker, next to OpenSSH running the same listing script over a multiplexed connection.
//
//   scripts/bench.sh containers [runs]
//
// Boots a docker test server (tests/support/test_server.h; run as root), starts 30 busybox
// containers on it, then prints the 10th, 50th and 90th percentile of get_docker (section
// containers, limit 60, statistics included) on a cached connection, and of `ssh -S` feeding the
// same script with the same arguments to the server's sh. `docker stats --no-stream` takes about
// two seconds by itself; both sides run it once per listing.
// Target: get_docker at most 1.1 times ssh -S at the median.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/server_commands.h"
#include "app/startup.h"
#include "bench_support.h"
#include "screens/containers.h"
#include "ssh/connections.h"
#include "ssh/exec.h"
#include "ssh/server_call.h"
#include "support/root_draft.h"
#include "support/test_server.h"

using namespace qm::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  qm::test::TestServer server(qm::test::TestServerProfile::Docker);
  qm::test::TestServerHome home(server);
  server.run(
      "timeout 90 sh -c 'until docker image inspect busybox:latest >/dev/null 2>&1; do sleep 0.2; "
      "done' && for i in $(seq 30); do docker run -d --name bench-$i busybox:latest sleep 3600 "
      ">/dev/null; done");

  auto state = qm::start_up(home.path() / "data");
  require(state.has_value(), state ? "" : state.error());
  auto saved = qm::save_server(**state, qm::test::root_key_draft("bench", server));
  require(saved.has_value(), saved ? "" : saved.error());
  const std::string id = saved->server.id;

  const std::string script_path = (home.path() / "containers.sh").string();
  std::ofstream(script_path) << qm::docker_listing_script();
  const OpenSshMaster ssh(home.path().string(), server.host(), server.client_key().string());
  const std::string& target = ssh.target();
  const std::string line =
      qm::script_command_line(qm::kScriptShell, {"docker", "containers", "0", "60"});

  const auto [ours, reference] = spreads_in_turns(
      2, runs,
      [&] {
        auto page = qm::use_connection(**state, id, std::nullopt, [](qm::ServerCall& call) {
          return qm::get_docker(call, {"containers", 0, 60});
        });
        require(page && page->containers.size() == 30, page ? "too few containers" : page.error());
        require(page->containers.front().cpu_percent.has_value(), "no statistics");
      },
      [&] {
        require(run_process(ssh({target, line}), script_path) == 0, "ssh -S failed");
      });
  qm::drop_all_connections();

  fmt::print("\nget_docker containers, 30 running with statistics\n{:<10} {:>16} {:>16} {:>8}\n",
             "ms", "get_docker", "ssh -S", "ratio");
  const std::pair<const char*, double Spread::*> rows[] = {
      {"p10", &Spread::p10}, {"median", &Spread::p50}, {"p90", &Spread::p90}};
  for (const auto& [name, member] : rows) {
    fmt::print("{:<10} {:>16.2f} {:>16.2f} {:>8.2f}\n", name, ours.*member, reference.*member,
               ours.*member / reference.*member);
  }
  fmt::print("\ntarget: median ratio <= 1.10 ({} runs each)\n", runs);
  return 0;
}
