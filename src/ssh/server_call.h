// The frame every server command runs in: one call on one server's cached session.
//
// A server command is a function of a ServerCall and its own arguments, and returns its result
// or one sentence:
//
//   Result<Uptime> get_uptime(ServerCall& call) {
//     const auto output = TRY(call.run_checked("cat /proc/uptime"));
//     return parse_uptime(output.stdout_text);
//   }
//
// Its entry in the command table is one line (app/command_entry.h):
//
//   d.add(server_command("get_uptime", state, get_uptime));
//
// use_connection() is the frame itself: it loads the profile, registers the call's operation id
// for cancel_operation, takes the server's cached session (probing a reused one with ":") or
// opens one, runs the body while holding the connection, retries once when connecting failed for
// a reason that may pass, evicts a session that broke, and stamps the profile's last connection
// time after a success.
//
// The ServerCall carries everything the body needs: the session, this call's cancellation token
// (every runner tests it), the profile, the sudo-password lookup and the server's capabilities.
// Its runners are those of ssh/exec.h and ssh/privileged.h with the session and token filled in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/cancellation.h"
#include "ssh/capabilities.h"
#include "ssh/connections.h"
#include "ssh/exec.h"
#include "ssh/privileged.h"
#include "store/local_data.h"
#include "store/servers.h"

namespace qm {

// How exec runs one command; the defaults are those of the command runner.
struct ExecOptions {
  std::optional<std::string_view> input = std::nullopt;  // none: stdin stays open and empty
  std::size_t output_cap = kDefaultOutputCap;
  std::chrono::seconds idle_timeout = kDefaultIdleTimeout;
};

class ServerCall {
 public:
  // A call on `connection`, which the caller holds for the call's whole length.
  ServerCall(Connection& connection, const ServerProfile& profile, CancelToken token,
             SudoPasswordLookup sudo_password);

  const ServerProfile& profile() const { return m_profile; }
  const CancelToken& token() const { return m_token; }
  // For work the runners do not cover (SFTP); check_cancelled() between its steps.
  SshSession& session() { return m_connection.session; }
  [[nodiscard]] Result<> check_cancelled() const { return qm::check_cancelled(m_token); }

  // --- As the login user ---
  [[nodiscard]] Result<CommandOutput> exec(std::string_view command_line,
                                           const ExecOptions& options = {});
  // Any exit status.
  [[nodiscard]] Result<CommandOutput> run(std::string_view command_line);
  // A non-zero exit status fails with its failure text.
  [[nodiscard]] Result<CommandOutput> run_checked(std::string_view command_line);
  // The script's stdout; see run_script.
  [[nodiscard]] Result<std::string> script(std::string_view script,
                                           const std::vector<std::string>& args,
                                           std::size_t byte_limit,
                                           std::chrono::seconds idle_timeout = kDefaultIdleTimeout);

  // --- As root ---
  [[nodiscard]] Result<CommandOutput> privileged(
      std::string_view command_line, std::optional<std::size_t> output_cap = std::nullopt,
      std::chrono::seconds idle_timeout = kDefaultIdleTimeout);
  [[nodiscard]] Result<CommandOutput> privileged_input(std::string_view command_line,
                                                       std::string_view input);
  // As the login user first; as root only when that run failed for lack of permission.
  [[nodiscard]] Result<std::string> escalating_script(std::string_view script,
                                                      const std::vector<std::string>& args,
                                                      std::size_t byte_limit);

  // The profile's stored sudo password, or none. The caller wipes it when done.
  [[nodiscard]] Result<std::optional<std::string>> sudo_password() const;

  // --- What the server offers ---
  // The connection's kept copy, or the result of running the probe (then kept).
  [[nodiscard]] Result<ServerCapabilities> capabilities();
  // Replaces the kept copy, for a command that learnt them on its own way.
  void keep_capabilities(ServerCapabilities capabilities);
  // The container runtime chosen on this connection ("docker" or "podman"), none before the first
  // container command; it is forgotten with the connection.
  const std::optional<std::string>& container_runtime() const {
    return m_connection.container_runtime;
  }
  void keep_container_runtime(std::string runtime) {
    m_connection.container_runtime = std::move(runtime);
  }

 private:
  Connection& m_connection;
  const ServerProfile& m_profile;
  CancelToken m_token;
  SudoPasswordLookup m_sudo_password;
};

// The frame, for a body of any result type: see the header note. The body runs at most once.
using ServerCallBody = std::function<Result<>(ServerCall& call)>;
[[nodiscard]] Result<> use_connection(LocalData& data, const std::string& server_id,
                                      const std::optional<std::string>& operation_id,
                                      const ServerCallBody& body);

template <class Body>
requires(!std::is_void_v<typename std::invoke_result_t<Body&, ServerCall&>::value_type>)
    [[nodiscard]] std::invoke_result_t<Body&, ServerCall&> use_connection(
        LocalData& data, const std::string& server_id,
        const std::optional<std::string>& operation_id, Body&& body) {
  using Value = typename std::invoke_result_t<Body&, ServerCall&>::value_type;
  std::optional<Value> value;
  TRY(use_connection(data, server_id, operation_id, [&](ServerCall& call) -> Result<> {
    value.emplace(TRY(body(call)));
    return {};
  }));
  return std::move(*value);
}

// The `connect_server` command: makes sure a usable session is cached and stamps the history.
struct ServerConnection {
  std::string server_id;
  std::string connected_at;  // time text
};
Json to_json(const ServerConnection& connection);
[[nodiscard]] Result<ServerConnection> connect_server(ServerCall& call);

}  // namespace qm
