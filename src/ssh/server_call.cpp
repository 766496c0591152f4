/*
 * Carries one server command from a server id to its result. use_connection loads the profile,
 * gets a connection in at most two attempts and hands it to run_body, which locks it and wraps it
 * in a ServerCall for the body. The ServerCall methods add the session, token, profile id and
 * password lookup to the shared runners. Capabilities are kept on the Connection itself, so later
 * calls on the same connection find them there.
 */
#include "ssh/server_call.h"

#include <thread>

#include "core/json.h"
#include "core/time_text.h"
#include "ssh/operations.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Slept only after a failed connect; a cached session that fails its probe is replaced without a
// pause.
constexpr auto kRetryPause = 220ms;
constexpr auto kLockPoll = 25ms;
constexpr std::string_view kNoLongerUsable = "The cached SSH connection is no longer usable";

// Waits for the connection, 25 ms at a time, giving up when the call is cancelled.
Result<Guarded<Connection>::Guard> lock_connection(Guarded<Connection>& connection,
                                                   const CancelToken& token) {
  // Polling with try_lock instead of blocking lets a call queued behind a long command still
  // notice its cancel, within about one poll.
  for (;;) {
    TRY(check_cancelled(token));
    auto guard = TRY(connection.try_lock());
    if (guard) return std::move(*guard);
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Runs ":" on a reused session: the cheapest proof that it still works.
bool probe(Connection& connection, const CancelToken& token) {
  // A small output cap and a short idle limit keep a dead session from holding up the call for the
  // default timeout.
  auto out = exec_command(connection.session, token, ":", std::nullopt, 1024, 8s);
  return out && out->exit_status == 0;
}

// Best effort: a database that cannot be locked or a statement that cannot be prepared just leaves
// the old time in place.
void stamp_connection_history(LocalData& data, const std::string& server_id) {
  auto db = data.db.lock();
  if (!db) return;
  auto stmt = (*db)->prepare("UPDATE servers SET last_connected_at = ?1 WHERE id = ?2");
  if (!stmt) return;
  stmt->bind(1, now_text()).bind(2, server_id);
  static_cast<void>(stmt->run());  // a failed stamp never fails the command
}

// The body on a connection taken from the cache, under its lock; evicts the connection when the
// body failed and left the session unusable.
Result<> run_body(LocalData& data, const ServerProfile& profile, const CancelToken& token,
                  const SharedConnection& connection, const ServerCallBody& body) {
  // The guard must outlive `call`, which keeps only a reference to the connection.
  auto guard = TRY(lock_connection(*connection, token));
  TRY(check_cancelled(token));
  ServerCall call(*guard, profile, token, vault_sudo_password(data.vault));
  auto done = body(call);
  // A cancelled body says nothing about the session's health, so that case never evicts. An
  // ordinary command failure on a working session keeps it cached too.
  if (!done && done.error() != kOperationCancelled && !session_usable(guard->session.get())) {
    evict_connection(profile, connection);
  }
  return done;
}

}  // namespace

// Connection and profile are held by reference, so both must outlive the call; token and lookup
// are owned.
ServerCall::ServerCall(Connection& connection, const ServerProfile& profile, CancelToken token,
                       SudoPasswordLookup sudo_password)
    : m_connection(connection),
      m_profile(profile),
      m_token(std::move(token)),
      m_sudo_password(std::move(sudo_password)) {}

Result<CommandOutput> ServerCall::exec(std::string_view command_line, const ExecOptions& options) {
  return exec_command(session(), m_token, command_line, options.input, options.output_cap,
                      options.idle_timeout);
}

Result<CommandOutput> ServerCall::run(std::string_view command_line) {
  return run_command(session(), m_token, command_line);
}

Result<CommandOutput> ServerCall::run_checked(std::string_view command_line) {
  return run_command_checked(session(), m_token, command_line);
}

Result<std::string> ServerCall::script(std::string_view script,
                                       const std::vector<std::string>& args, std::size_t byte_limit,
                                       std::chrono::seconds idle_timeout) {
  return run_script(session(), m_token, script, args, byte_limit, idle_timeout);
}

Result<CommandOutput> ServerCall::privileged(std::string_view command_line,
                                             std::optional<std::size_t> output_cap,
                                             std::chrono::seconds idle_timeout) {
  return run_privileged(session(), m_token, m_profile.id, m_sudo_password, command_line, output_cap,
                        idle_timeout);
}

Result<CommandOutput> ServerCall::privileged_input(std::string_view command_line,
                                                   std::string_view input) {
  return run_privileged_input(session(), m_token, m_profile.id, m_sudo_password, command_line,
                              input);
}

Result<std::string> ServerCall::escalating_script(std::string_view script,
                                                  const std::vector<std::string>& args,
                                                  std::size_t byte_limit) {
  return run_script_escalating(session(), m_token, m_profile.id, m_sudo_password, script, args,
                               byte_limit);
}

// Looked up afresh on each call; nothing is kept here.
Result<std::optional<std::string>> ServerCall::sudo_password() const {
  return m_sudo_password(m_profile.id);
}

Result<ServerCapabilities> ServerCall::capabilities() {
  // If the probe cannot run, TRY returns before anything is stored, so the next call probes again.
  if (m_connection.capabilities) return *m_connection.capabilities;
  // The exit status is not checked: whatever the probe printed is what the server offers.
  const auto output = TRY(run(capabilities_probe()));
  m_connection.capabilities = parse_capabilities(output.stdout_text);
  return *m_connection.capabilities;
}

void ServerCall::keep_capabilities(ServerCapabilities capabilities) {
  m_connection.capabilities = std::move(capabilities);
}

Result<> use_connection(LocalData& data, const std::string& server_id,
                        const std::optional<std::string>& operation_id,
                        const ServerCallBody& body) {
  // Loaded before the operation is registered, so an unknown server registers nothing.
  const ServerProfile profile = TRY(load_profile(data.db, server_id));
  const OperationRegistration operation(operation_id);
  const CancelToken& token = operation.token();

  for (int attempt = 1;; ++attempt) {
    const bool last_attempt = attempt == 2;
    TRY(check_cancelled(token));
    auto taken = take_connection(data, profile, token);
    if (!taken) {
      // A connect timeout on attempt 1 sleeps 220 ms and tries again; on attempt 2 it is returned.
      // A text containing "authentication failed" is returned at once on either attempt.
      if (last_attempt || is_final_connect_failure(taken.error())) return fail(taken.error());
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (taken->reused) {
      bool usable = false;
      {
        // This scope drops the lock before run_body, which takes the same lock itself.
        auto guard = TRY(lock_connection(*taken->connection, token));
        usable = probe(*guard, token);
      }
      // A cancel also makes the probe fail, so it is tested first; otherwise a good session would
      // be evicted.
      TRY(check_cancelled(token));
      if (!usable) {
        evict_connection(profile, taken->connection);
        if (last_attempt) return fail(std::string(kNoLongerUsable));
        continue;
      }
    }
    // A failed body leaves the function here, without a second attempt or a stamp, because its
    // commands may already have changed the server.
    TRY(run_body(data, profile, token, taken->connection, body));
    break;
  }
  stamp_connection_history(data, profile.id);
  return {};
}

Json to_json(const ServerConnection& connection) {
  Json json = Json::object();
  json["serverId"] = connection.server_id;
  json["connectedAt"] = connection.connected_at;
  return json;
}

// Runs nothing remotely: by the time a body is called, the session is either new or has passed the
// probe.
Result<ServerConnection> connect_server(ServerCall& call) {
  return ServerConnection{call.profile().id, now_text()};
}

}  // namespace qm
