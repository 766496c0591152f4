// What the booted screen suites share: the application's command table over a fresh data folder,
// profiles for the test server's logins by key, and a TCP probe from this machine.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/json.h"
#include "ssh/connections.h"
#include "support/no_events.h"
#include "support/root_draft.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace qm::test {

class BootedCommands {
 public:
  BootedCommands() { register_commands(dispatcher, *state, events); }
  ~BootedCommands() { drop_all_connections(); }

  // A saved profile for `user` on `server`, logging in with `key` (the server's client key).
  std::string profile(const TestServer& server, const std::string& user,
                      const std::string& key = {}) {
    ServerDraft draft = root_key_draft(user, server);
    draft.username = user;
    if (!key.empty()) draft.key_path = key;
    return save_server(*state, draft).value().server.id;
  }

  Reply call(const std::string& command, Json args) {
    return dispatcher.call(command, args.dump());
  }

  TempDir data;
  std::unique_ptr<AppState> state = start_up(data.path()).value();
  NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
};

// Whether a TCP connection to host:port is accepted within `timeout` (refused and silent ports
// both say no).
inline bool tcp_connects(const std::string& host, std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(1500)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      connected = error == 0;
    }
  }
  ::close(fd);
  return connected;
}

// Starts a TCP listener on the server's `port` that lives until the server stops.
inline void listen_on_server(const TestServer& server, std::uint16_t port) {
  server.run(
      "setsid python3 -c 'import socket,time\ns=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind((\"0.0.0.0\"," +
      std::to_string(port) +
      "))\ns.listen(16)\ntime.sleep(3600)' >/dev/null 2>&1 "
      "</dev/null &");
}

}  // namespace qm::test
