// How fast commands run over our SSH sessions, next to OpenSSH on the same test server.
//
//   scripts/bench.sh ssh_roundtrip [runs]
//
// Starts its own sshd on 127.0.0.1 (as the tests do; run as root), then prints:
//   - the round trip of ":" on one authenticated session, against `ssh -S <control socket> :`
//     through an OpenSSH master connection (target: ours at most 0.5x OpenSSH's median);
//   - the same round trip through a two-hop bastion chain (target: at most 2x our direct figure);
//   - the throughput of `head -c 256M /dev/zero`, direct and through the chain (target: the chain
//     keeps at least 0.8x of the direct throughput), and the same ratio for OpenSSH with
//     ProxyJump: every hop adds a layer of encryption, so on a small machine the chain is
//     bounded by CPU, for OpenSSH as for us.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "ssh/exec.h"
#include "ssh/session.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace {

using namespace qm::bench;
using Clock = std::chrono::steady_clock;
using qm::test::SshServer;

qm::ServerProfile profile_for(const SshServer& server, const std::string& id) {
  qm::ServerProfile p;
  p.id = id;
  p.name = id;
  p.host = server.host();
  p.port = server.port();
  p.username = "root";
  p.auth_method = qm::AuthMethod::PrivateKey;
  p.key_path = server.client_key().string();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  TrustedServer bench;
  const auto& [home, server, known_hosts] = bench;

  std::map<std::string, qm::ServerProfile> profiles;
  qm::SessionSources sources{
      [&](const std::string& id) -> qm::Result<qm::ServerProfile> { return profiles.at(id); },
      [](const std::string&, qm::SecretKind) -> qm::Result<std::optional<std::string>> {
        return std::optional<std::string>();
      }};
  profiles["direct"] = profile_for(server, "direct");
  profiles["outer"] = profile_for(server, "outer");
  profiles["inner"] = profile_for(server, "inner");
  profiles["inner"].jump_host_id = "outer";
  profiles["target"] = profile_for(server, "target");
  profiles["target"].jump_host_id = "inner";

  auto direct = qm::establish_session(profiles["direct"], sources, nullptr);
  require(direct.has_value(), direct ? "" : direct.error());
  auto chained = qm::establish_session(profiles["target"], sources, nullptr);
  require(chained.has_value(), chained ? "" : chained.error());

  auto colon = [](qm::SshSession& session) {
    return [&session] {
      auto out = qm::run_command(session, nullptr, ":");
      require(out.has_value(), out ? "" : out.error());
    };
  };
  const double ours = median_ms(20, runs, colon(*direct));
  const double through_chain = median_ms(20, runs, colon(*chained));

  // OpenSSH with a master connection, so each run is one multiplexed session like ours.
  const std::string control = (home.path() / "control").string();
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> common = {"-o", "BatchMode=yes",
                                           "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                           "-i", server.client_key().string(),
                                           "-p", port,
                                           "-S", control};
  std::vector<std::string> master = {"ssh", "-M", "-f", "-N", "-o", "ControlPersist=yes"};
  master.insert(master.end(), common.begin(), common.end());
  master.push_back("root@127.0.0.1");
  require(run_process(master) == 0, "could not start the OpenSSH master connection");
  std::vector<std::string> one = {"ssh"};
  one.insert(one.end(), common.begin(), common.end());
  one.insert(one.end(), {"root@127.0.0.1", ":"});
  const double openssh = median_ms(20, runs, [&] { run_process(one); });
  std::vector<std::string> stop = {"ssh", "-O", "exit"};
  stop.insert(stop.end(), common.begin(), common.end());
  stop.push_back("root@127.0.0.1");
  run_process(stop);

  auto throughput = [](qm::SshSession& session) {
    const auto start = Clock::now();
    auto out =
        qm::exec_command(session, nullptr, "head -c 268435456 /dev/zero", std::nullopt, 1 << 20);
    require(out.has_value(), out ? "" : out.error());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return 256.0 / seconds;
  };
  const double direct_mib_s = throughput(*direct);
  const double chain_mib_s = throughput(*chained);

  // OpenSSH over the same two-hop chain (ProxyJump), for what nested encryption costs here.
  const std::string config = (home.path() / "ssh_config").string();
  {
    std::ofstream out(config);
    for (const char* name : {"outer", "inner", "target"}) {
      out << "Host " << name << "\n  HostName 127.0.0.1\n  Port " << port
          << "\n  User root\n  BatchMode yes\n  IdentityFile " << server.client_key().string()
          << "\n  UserKnownHostsFile " << known_hosts.string() << "\n";
    }
    out << "Host inner\n  ProxyJump outer\nHost target\n  ProxyJump inner\n";
  }
  auto openssh_throughput = [&](const std::string& host) {
    const auto start = Clock::now();
    const std::vector<std::string> cmd = {
        "sh", "-c",
        "ssh -F '" + config + "' " + host + " 'head -c 268435456 /dev/zero' >/dev/null"};
    require(run_process(cmd) == 0, "OpenSSH could not run the throughput command on " + host);
    return 256.0 / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double openssh_direct = openssh_throughput("outer");
  const double openssh_chain = openssh_throughput("target");

  fmt::print("{:<46} {:>12} {:>12} {:>8}  {}\n", "measure", "ours", "reference", "ratio", "target");
  fmt::print("{:<46} {:>9.2f} ms {:>9.2f} ms {:>8.2f}  {}\n", "':' round trip vs ssh -S (median)",
             ours, openssh, ours / openssh, "<= 0.50");
  fmt::print("{:<46} {:>9.2f} ms {:>9.2f} ms {:>8.2f}  {}\n",
             "':' through two bastions vs direct (median)", through_chain, ours,
             through_chain / ours, "<= 2.00");
  fmt::print("{:<46} {:>7.0f} MiB/s {:>7.0f} MiB/s {:>8.2f}  {}\n",
             "256 MiB through two bastions vs direct", chain_mib_s, direct_mib_s,
             chain_mib_s / direct_mib_s, ">= 0.80");
  fmt::print("{:<46} {:>7.0f} MiB/s {:>7.0f} MiB/s {:>8.2f}  {}\n",
             "  OpenSSH (ProxyJump) two bastions vs direct", openssh_chain, openssh_direct,
             openssh_chain / openssh_direct, "reference");
  return 0;
}
