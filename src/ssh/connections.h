// The connection cache: one authenticated session per server, reused by every ordinary command.
//
// A server command plugs its body into use_connection():
//
//   return use_connection(state, server_id, operation_id, [&](Connection& connection) {
//     auto out = TRY(run_command_checked(connection.session, connection.token, "uptime"));
//     return Result<Json>(out.stdout_text);
//   });
//
// use_connection loads the profile, registers the operation for cancel_operation, takes the
// cached session (probing a reused one with ":") or opens one, runs the body while holding the
// connection — one command per server at a time, commands for different servers in parallel —
// retries once when connecting fails for a reason that may pass, evicts sessions that broke, and
// stamps the profile's last connection time after a success.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "ssh/cancellation.h"
#include "ssh/capabilities.h"
#include "ssh/session.h"

namespace qm {

inline constexpr std::string_view kConnectionLockPoisoned = "SSH connection lock was poisoned";

// A cached session and what is known about it. Used by one command at a time.
struct Connection {
  explicit Connection(SshSession established) : session(std::move(established)) {}

  SshSession session;
  CancelToken token;  // the token of the command holding the connection now
  std::optional<ServerCapabilities> capabilities;  // probed on first need
};

using ConnectionBody = std::function<Result<Json>(Connection& connection)>;

[[nodiscard]] Result<Json> use_connection(AppState& state, const std::string& server_id,
                                          const std::optional<std::string>& operation_id,
                                          const ConnectionBody& body);

// Commands.
[[nodiscard]] Result<Json> connect_server(AppState& state, const std::string& server_id,
                                          const std::optional<std::string>& operation_id);
[[nodiscard]] Result<> disconnect_server(AppState& state, const std::string& server_id);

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
