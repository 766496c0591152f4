// The profile draft most SSH tests and benchmarks save: the test server's root account, logging
// in with the server's client key. Works for SshServer and for the booted TestServer.
#pragma once

#include <string>

#include "store/servers.h"
#include "support/ssh_server.h"

namespace qm::test {

template <class Server>
ServerDraft root_key_draft(std::string name, const Server& server) {
  ServerDraft draft;
  draft.name = std::move(name);
  draft.host = server.host();
  draft.port = server.port();
  draft.username = "root";
  draft.auth_method = AuthMethod::PrivateKey;
  draft.key_path = server.client_key().string();
  return draft;
}

}  // namespace qm::test
