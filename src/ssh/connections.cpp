#include "ssh/connections.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <thread>

#include "core/time_text.h"
#include "ssh/exec.h"
#include "ssh/operations.h"

namespace qm {
namespace {

using SharedConnection = std::shared_ptr<Guarded<Connection>>;

struct CacheEntry {
  std::string key;
  SharedConnection connection;
};
using ConnectionTable = std::map<std::string, CacheEntry>;

Guarded<ConnectionTable>& connection_cache() {
  static Guarded<ConnectionTable> cache{std::string(kConnectionLockPoisoned)};
  return cache;
}

constexpr auto kRetryPause = std::chrono::milliseconds(220);
constexpr auto kLockPoll = std::chrono::milliseconds(25);
constexpr std::string_view kNoLongerUsable = "The cached SSH connection is no longer usable";

// Errors that another attempt cannot mend: asking again would only repeat them (or, for a
// wrong password, count against the account).
bool worth_retrying(std::string_view error) {
  static constexpr std::array<std::string_view, 7> kFinal{
      "authentication failed",     "authentication was rejected",
      "no password is stored",     "private key does not exist",
      "choose an ssh private key", "host_key_",
      "master_password_"};
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::none_of(kFinal.begin(), kFinal.end(), [&](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  });
}

// Waits for the connection, 25 ms at a time, giving up when the command is cancelled.
Result<Guarded<Connection>::Guard> lock_connection(Guarded<Connection>& connection,
                                                   const CancelToken& token) {
  for (;;) {
    TRY(check_cancelled(token));
    auto guard = TRY(connection.try_lock());
    if (guard) {
      (*guard)->token = token;
      return std::move(*guard);
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

struct Taken {
  SharedConnection connection;
  bool reused = false;
};

Result<Taken> get_or_connect(AppState& state, const ServerProfile& profile,
                             const CancelToken& token) {
  const std::string key = connection_key(profile);
  {
    auto cache = TRY(connection_cache().lock());
    auto found = cache->find(profile.id);
    if (found != cache->end()) {
      if (found->second.key == key) return Taken{found->second.connection, true};
      // The profile changed how it is reached: this session is stale. A command still using it
      // keeps its share until it ends.
      cache->erase(found);
    }
  }
  auto session = TRY(establish_session(profile, app_session_sources(state), token));
  auto connection = std::make_shared<Guarded<Connection>>(std::string(kConnectionLockPoisoned),
                                                          std::move(session));
  auto cache = TRY(connection_cache().lock());
  (*cache)[profile.id] = CacheEntry{key, connection};
  return Taken{connection, false};
}

void evict(const std::string& server_id, const std::string& key,
           const SharedConnection& connection) {
  auto cache = connection_cache().lock();
  if (!cache) return;
  auto found = (*cache)->find(server_id);
  if (found != (*cache)->end() && found->second.key == key &&
      found->second.connection == connection) {
    (*cache)->erase(found);
  }
}

// Runs ":" on a reused session: the cheapest proof that it still works.
bool probe(Connection& connection) {
  auto out = exec_command(connection.session, connection.token, ":", std::nullopt, 1024,
                          std::chrono::seconds(8));
  return out && out->exit_status == 0;
}

void say_goodbye(const SharedConnection& connection) {
  auto guard = connection->try_lock();
  if (!guard || !*guard) return;  // busy: the running command keeps the session
  const SshSession& ssh = (**guard)->session;
  libssh2_session_set_blocking(ssh.get(), 1);
  // A failure here changes nothing: the session is being dropped either way.
  if (libssh2_session_disconnect_ex(ssh.get(), SSH_DISCONNECT_BY_APPLICATION,
                                    "Disconnected by Quillmere", "") != 0) {
    return;
  }
  // Closing a socket with unread input resets the connection, and the server may then never
  // read the goodbye. Let the server hang up first, briefly.
  ::shutdown(ssh.fd(), SHUT_WR);
  char buffer[4096];
  pollfd readable{ssh.fd(), POLLIN, 0};
  while (::poll(&readable, 1, 200) > 0 && ::recv(ssh.fd(), buffer, sizeof(buffer), 0) > 0) {
  }
}

void stamp_connection_history(AppState& state, const std::string& server_id) {
  auto db = state.db.lock();
  if (!db) return;
  auto stmt = (*db)->prepare("UPDATE servers SET last_connected_at = ?1 WHERE id = ?2");
  if (!stmt) return;
  stmt->bind(1, now_text()).bind(2, server_id);
  static_cast<void>(stmt->run());  // a failed stamp never fails the command
}

}  // namespace

bool session_usable(LIBSSH2_SESSION* session) {
  if (!libssh2_userauth_authenticated(session)) return false;
  int next = 0;
  const int rc = libssh2_keepalive_send(session, &next);
  return rc == 0 || rc == LIBSSH2_ERROR_EAGAIN;
}

Result<Json> use_connection(AppState& state, const std::string& server_id,
                            const std::optional<std::string>& operation_id,
                            const ConnectionBody& body) {
  const ServerProfile profile = TRY(load_profile(state.db, server_id));
  const OperationRegistration operation(operation_id);
  const CancelToken& token = operation.token();
  const std::string key = connection_key(profile);

  std::optional<Json> result;
  for (int attempt = 1; !result; ++attempt) {
    const bool last_attempt = attempt == 2;
    TRY(check_cancelled(token));
    auto taken = get_or_connect(state, profile, token);
    if (!taken) {
      if (last_attempt || !worth_retrying(taken.error())) return fail(taken.error());
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (taken->reused) {
      bool usable = false;
      {
        auto guard = TRY(lock_connection(*taken->connection, token));
        usable = probe(*guard);
      }
      TRY(check_cancelled(token));
      if (!usable) {
        evict(profile.id, key, taken->connection);
        if (last_attempt) return fail(std::string(kNoLongerUsable));
        continue;
      }
    }
    auto guard = TRY(lock_connection(*taken->connection, token));
    TRY(check_cancelled(token));
    auto out = body(*guard);
    if (!out) {
      if (out.error() != kOperationCancelled && !session_usable(guard->session.get())) {
        evict(profile.id, key, taken->connection);
      }
      return fail(out.error());
    }
    result = std::move(*out);
  }
  stamp_connection_history(state, profile.id);
  return std::move(*result);
}

Result<Json> connect_server(AppState& state, const std::string& server_id,
                            const std::optional<std::string>& operation_id) {
  return use_connection(state, server_id, operation_id, [&](Connection&) -> Result<Json> {
    Json connection = Json::object();
    connection["serverId"] = server_id;
    connection["connectedAt"] = now_text();
    return connection;
  });
}

Result<> disconnect_server(AppState&, const std::string& server_id) {
  // Tunnels, terminals and live log streams of the server end here too once they exist.
  return drop_server_connection(server_id);
}

Result<> drop_server_connection(const std::string& server_id) {
  SharedConnection dropped;
  {
    auto cache = TRY(connection_cache().lock());
    auto found = cache->find(server_id);
    if (found == cache->end()) return {};
    dropped = std::move(found->second.connection);
    cache->erase(found);
  }
  say_goodbye(dropped);
  return {};
}

void drop_all_connections() {
  ConnectionTable all;
  {
    auto cache = connection_cache().lock();
    if (!cache) return;
    all = std::exchange(**cache, {});
  }
  for (auto& [id, entry] : all) say_goodbye(entry.connection);
}

std::size_t cached_connection_count() {
  auto cache = connection_cache().lock();
  return cache ? (*cache)->size() : 0;
}

}  // namespace qm
