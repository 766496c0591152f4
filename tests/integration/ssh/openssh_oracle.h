// OpenSSH's own client as the judge of a known_hosts file: what `ssh` with strict host-key
// checking decides about the test server's key, under its real name or under any other name
// (HostKeyAlias makes ssh look the key up under that name instead).
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace qm::test {

enum class Verdict { Trusted, Unknown, Changed, Revoked, Other };

inline const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Trusted:
      return "trusted";
    case Verdict::Unknown:
      return "unknown";
    case Verdict::Changed:
      return "changed";
    case Verdict::Revoked:
      return "revoked";
    case Verdict::Other:
      break;
  }
  return "other";
}

inline std::ostream& operator<<(std::ostream& out, Verdict verdict) {
  return out << verdict_name(verdict);
}

// `ssh ... root@127.0.0.1 true` trusting nothing but `known_hosts`; `details` gets its stderr.
inline Verdict openssh_verdict(const SshServer& server, const std::filesystem::path& known_hosts,
                               const std::optional<std::string>& alias = std::nullopt,
                               std::string* details = nullptr) {
  const TempDir scratch;
  const auto errors = scratch.path() / "stderr";
  std::string command = "ssh -F /dev/null -o StrictHostKeyChecking=yes -o UserKnownHostsFile='" +
                        known_hosts.string() +
                        "' -o GlobalKnownHostsFile=/dev/null -o UpdateHostKeys=no -o BatchMode=yes"
                        " -o CheckHostIP=no -o IdentitiesOnly=yes -o ConnectTimeout=20 -i " +
                        server.client_key().string() + " -p " + std::to_string(server.port());
  if (alias) command += " -o HostKeyAlias='" + *alias + "'";
  command += " root@" + server.host() + " true </dev/null >/dev/null 2>" + errors.string();
  const int status = std::system(command.c_str());
  std::ifstream in(errors);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string said = text.str();
  if (details) *details = said;
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return Verdict::Trusted;
  if (said.find("REVOKED HOST KEY") != std::string::npos) return Verdict::Revoked;
  if (said.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) {
    return Verdict::Changed;
  }
  if (said.find("Host key verification failed") != std::string::npos) return Verdict::Unknown;
  return Verdict::Other;
}

}  // namespace qm::test
