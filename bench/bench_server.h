// The surroundings of an SSH benchmark: a real sshd on loopback (the tests' fixture), a fresh home
// folder that HOME points at and whose known_hosts trusts the server, and, for benchmarks of
// Quillmere's commands, the application's state there with one profile for the server.
//
//   TrustedServer bench;                              // bench.home, bench.server,
//   bench.known_hosts auto [state, id] = root_profile(bench);           // root, logging in with
//   the client key
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/server_commands.h"
#include "app/startup.h"
#include "bench_support.h"
#include "support/root_draft.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace qm::bench {

// A temporary folder that is HOME from its creation on, before the server starts.
class BenchHome {
 public:
  BenchHome() { setenv("HOME", m_dir.path().c_str(), 1); }
  const std::filesystem::path& path() const { return m_dir.path(); }

 private:
  qm::test::TempDir m_dir;
};

struct TrustedServer {
  BenchHome home;
  qm::test::SshServer server;
  std::filesystem::path known_hosts = home.path() / ".ssh" / "known_hosts";

  TrustedServer() {
    std::filesystem::create_directories(known_hosts.parent_path());
    std::ofstream(known_hosts) << server.known_hosts_line() << "\n";
  }
};

struct BenchProfile {
  std::unique_ptr<qm::AppState> state;
  std::string id;
};

// Quillmere's state in the bench's home, with a saved profile: root, logging in with the
// server's client key.
inline BenchProfile root_profile(const TrustedServer& bench) {
  auto state = qm::start_up(bench.home.path() / "data");
  require(state.has_value(), state ? "" : state.error());
  auto saved = qm::save_server(**state, qm::test::root_key_draft("bench", bench.server));
  require(saved.has_value(), saved ? "" : saved.error());
  return {std::move(*state), saved->server.id};
}

}  // namespace qm::bench
