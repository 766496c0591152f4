// The connection cache: one authenticated session per server, reused by every ordinary command.
//
// Commands do not use the cache directly: they run in the frame of ssh/server_call.h, which
// takes a connection from here, holds it for the call and evicts it when it broke. What the cache
// offers beyond that is ending sessions:
//
//   TRY(drop_server_connection(server_id));   // the profile changed or the user disconnected
//   drop_all_connections();                   // before the vault's master password changes
//
// A connection is used by one command at a time: the command holds its lock for the whole call,
// so commands for one server take turns while commands for different servers run in parallel.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"
#include "ssh/cancellation.h"
#include "ssh/capabilities.h"
#include "ssh/session.h"
#include "store/local_data.h"

namespace qm {

inline constexpr std::string_view kConnectionLockPoisoned = "SSH connection lock was poisoned";

// A session and what has been learnt about its server. The cache keeps it for later commands;
// a live session that opens one of its own (a log stream) makes a fresh one.
struct Connection {
  explicit Connection(SshSession established) : session(std::move(established)) {}

  SshSession session;
  std::optional<ServerCapabilities> capabilities;  // probed on first need
  std::optional<std::string> container_runtime;    // "docker" or "podman", chosen on first need
};
using SharedConnection = std::shared_ptr<Guarded<Connection>>;

// The profile's cached connection if it was made with the same connection settings, else a new
// session, established with `token` and put in the cache.
struct TakenConnection {
  SharedConnection connection;
  bool reused = false;
};
[[nodiscard]] Result<TakenConnection> take_connection(LocalData& data, const ServerProfile& profile,
                                                      const CancelToken& token);

// Forgets `connection` unless the cache already holds another one for the profile.
void evict_connection(const ServerProfile& profile, const SharedConnection& connection);

// Forgets the server's cached session; says goodbye to the server unless a command is using it
// right now (that command keeps the session until it ends).
[[nodiscard]] Result<> drop_server_connection(const std::string& server_id);
// The same for every cached session; a poisoned cache is left alone.
void drop_all_connections();

// Whether a session can still carry commands: authenticated, and a keepalive can be sent.
bool session_usable(LIBSSH2_SESSION* session);

// For tests: the number of cached sessions.
std::size_t cached_connection_count();

}  // namespace qm
