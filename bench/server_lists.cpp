// What the processes and services lists cost on a booted Debian 12 server, next to OpenSSH
// running the same command lines over a multiplexed connection.
//
//   scripts/bench.sh server_lists [runs]
//
// Boots a plain test server (tests/support/test_server.h; run as root), starts 300 sleeping
// processes and 150 extra service units on it, then prints the 10th, 50th and 90th percentile of:
//   - get_processes (limit 300) on a cached connection, and `ssh -S` running its command line;
//   - get_services (limit 150): the list and the is-enabled loop, and `ssh -S` running both;
//   - the is-enabled loop alone for 100 units next to one `systemctl is-enabled` naming all 100
//     (which would stop at the first unit it cannot find, so it does not replace the loop).
// Target: get_processes and get_services at most 1.2 times ssh -S at the median.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/server_commands.h"
#include "app/startup.h"
#include "bench_support.h"
#include "screens/processes.h"
#include "screens/services.h"
#include "ssh/connections.h"
#include "ssh/server_call.h"
#include "support/root_draft.h"
#include "support/test_server.h"

using namespace qm::bench;

namespace {

void print_rows(const char* title, const Spread& ours, const Spread& reference,
                const char* ours_name, const char* reference_name) {
  fmt::print("\n{}\n{:<10} {:>16} {:>16} {:>8}\n", title, "ms", ours_name, reference_name, "ratio");
  const std::pair<const char*, double Spread::*> rows[] = {
      {"p10", &Spread::p10}, {"median", &Spread::p50}, {"p90", &Spread::p90}};
  for (const auto& [name, member] : rows) {
    fmt::print("{:<10} {:>16.2f} {:>16.2f} {:>8.2f}\n", name, ours.*member, reference.*member,
               ours.*member / reference.*member);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  qm::test::TestServer server(qm::test::TestServerProfile::Plain);
  qm::test::TestServerHome home(server);
  server.run("for i in $(seq 300); do setsid sleep 3600 >/dev/null 2>&1 </dev/null & done");
  server.run(
      "for i in $(seq 150); do printf '[Unit]\\nDescription=Bench unit %s\\n[Service]\\n"
      "Type=oneshot\\nRemainAfterExit=yes\\nExecStart=/bin/true\\n' \"$i\" "
      "> /etc/systemd/system/bench-$i.service; done && systemctl daemon-reload && "
      "systemctl start $(seq -f 'bench-%g.service' 150)");

  auto state = qm::start_up(home.path() / "data");
  require(state.has_value(), state ? "" : state.error());
  auto saved = qm::save_server(**state, qm::test::root_key_draft("bench", server));
  require(saved.has_value(), saved ? "" : saved.error());
  const std::string id = saved->server.id;

  const OpenSshMaster ssh(home.path().string(), server.host(), server.client_key().string());
  const std::string& target = ssh.target();

  const std::string processes_line = qm::processes_command_line(qm::page_window(0, 300));
  const auto [processes, processes_ssh] = spreads_in_turns(
      3, runs,
      [&] {
        auto page = qm::use_connection(**state, id, std::nullopt, [](qm::ServerCall& call) {
          return qm::get_processes(call, 0, 300);
        });
        require(page && page->items.size() == 300, page ? "too few processes" : page.error());
      },
      [&] {
        require(run_process(ssh({target, processes_line}), "/dev/null") == 0, "ssh -S ps failed");
      });

  const auto window = qm::page_window(0, 150);
  std::vector<qm::ServiceInfo> units;
  for (int i = 1; i <= 150; ++i) {
    qm::ServiceInfo unit;
    unit.name = fmt::format("bench-{}.service", i);
    units.push_back(std::move(unit));
  }
  const std::string enablement_line = qm::enablement_command_line(units);
  const auto [services, services_ssh] = spreads_in_turns(
      3, runs,
      [&] {
        auto page = qm::use_connection(**state, id, std::nullopt, [](qm::ServerCall& call) {
          return qm::get_services(call, 0, 150);
        });
        require(page && page->items.size() == 150, page ? "too few services" : page.error());
      },
      [&] {
        require(
            run_process(ssh({target, qm::services_list_command_line(window)}), "/dev/null") == 0 &&
                run_process(ssh({target, enablement_line}), "/dev/null") == 0,
            "ssh -S systemctl failed");
      });

  units.resize(100);
  std::string names;
  for (const auto& unit : units) names += " " + unit.name;
  const std::string loop_line = qm::enablement_command_line(units);
  const auto [loop, single] = spreads_in_turns(
      2, runs,
      [&] {
        require(run_process(ssh({target, loop_line}), "/dev/null") == 0, "the loop failed");
      },
      [&] {
        require(run_process(ssh({target, "systemctl is-enabled" + names}), "/dev/null") == 0,
                "is-enabled failed");
      });
  qm::drop_all_connections();

  print_rows("get_processes, 300 of 300+ processes", processes, processes_ssh, "get_processes",
             "ssh -S");
  print_rows("get_services, 150 of 220+ units", services, services_ssh, "get_services", "ssh -S");
  print_rows("is-enabled for 100 units (both over ssh -S)", loop, single, "loop of 100",
             "one call");
  fmt::print("\ntarget: median ratio <= 1.20 for get_processes and get_services ({} runs each)\n",
             runs);
  return 0;
}
