#include "ssh/connections.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

namespace qm {
namespace {

struct CacheEntry {
  std::string key;
  SharedConnection connection;
};
using ConnectionTable = std::map<std::string, CacheEntry>;

Guarded<ConnectionTable>& connection_cache() {
  static Guarded<ConnectionTable> cache{std::string(kConnectionLockPoisoned)};
  return cache;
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
  // read the goodbye. Let the server hang up first, for at most a second: a busy server can
  // take a few hundred milliseconds to get to it.
  ::shutdown(ssh.fd(), SHUT_WR);
  char buffer[4096];
  pollfd readable{ssh.fd(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(ssh.fd(), buffer, sizeof(buffer), 0) <= 0) break;
  }
}

}  // namespace

Result<TakenConnection> take_connection(LocalData& data, const ServerProfile& profile,
                                        const CancelToken& token) {
  const std::string key = connection_key(profile);
  {
    auto cache = TRY(connection_cache().lock());
    auto found = cache->find(profile.id);
    if (found != cache->end()) {
      if (found->second.key == key) return TakenConnection{found->second.connection, true};
      // The profile changed how it is reached: this session is stale. A command still using it
      // keeps its share until it ends.
      cache->erase(found);
    }
  }
  auto session = TRY(establish_session(profile, session_sources(data), token));
  auto connection = std::make_shared<Guarded<Connection>>(std::string(kConnectionLockPoisoned),
                                                          std::move(session));
  auto cache = TRY(connection_cache().lock());
  (*cache)[profile.id] = CacheEntry{key, connection};
  return TakenConnection{connection, false};
}

void evict_connection(const ServerProfile& profile, const SharedConnection& connection) {
  auto cache = connection_cache().lock();
  if (!cache) return;
  auto found = (*cache)->find(profile.id);
  if (found != (*cache)->end() && found->second.key == connection_key(profile) &&
      found->second.connection == connection) {
    (*cache)->erase(found);
  }
}

bool session_usable(LIBSSH2_SESSION* session) {
  if (!libssh2_userauth_authenticated(session)) return false;
  int next = 0;
  const int rc = libssh2_keepalive_send(session, &next);
  return rc == 0 || rc == LIBSSH2_ERROR_EAGAIN;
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
