// Starts the tests' OpenSSH server for the end-to-end tests, prints one JSON line that says how
// to reach it, and stops it when standard input closes (the test runner ending included).
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ssh_server.h"

int main() {
  using namespace qm::test;
  SshServer server;
  nlohmann::ordered_json info = {
      {"host", server.host()},
      {"port", server.port()},
      {"fingerprint", server.host_key_fingerprint()},
      {"knownHostsLine", server.known_hosts_line()},
      {"clientKey", server.client_key().string()},
      {"passwordUser", kSudoPasswordUser},
      {"password", kUserPassword},
  };
  std::cout << info.dump() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
