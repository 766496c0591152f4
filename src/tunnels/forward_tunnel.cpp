// Local and SOCKS tunnels: a listener here, one SSH session for all accepted connections.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <list>
#include <vector>

#include "ssh/libssh2_handles.h"
#include "ssh/session.h"
#include "tunnels/inbox.h"
#include "tunnels/link.h"
#include "tunnels/listener.h"
#include "tunnels/socks5.h"
#include "tunnels/workers.h"

namespace qm {
namespace {

void report_connection_failure(const std::string& why) {
  std::fprintf(stderr, "Quillmere tunnel connection failed: %s\n", why.c_str());
}

// A client waiting for its channel, with the destination it asked for.
struct Waiting {
  Socket client;
  std::string host;
  std::uint16_t port = 0;
};

class ForwardTunnel {
 public:
  ForwardTunnel(LocalData& data, const TunnelConfig& config, std::shared_ptr<TunnelEntry> entry)
      : m_data(data),
        m_config(config),
        m_entry(std::move(entry)),
        m_socks(config.kind == "socks"),
        m_handshakes(m_entry) {}
  ~ForwardTunnel() { end(); }

  Result<> run() {
    m_listener = TRY(bind_tunnel_listener(m_config));
    while (!m_entry->stopped()) {
      bool moved = false;
      TRY(accept_clients(moved));
      for (auto& ready : m_handshakes.take()) m_waiting.push_back(std::move(ready));
      TRY(admit_waiting(moved));
      pump_links(moved);
      if (!moved) wait_for_readiness();
    }
    return {};
  }

 private:
  Result<> accept_clients(bool& moved) {
    for (;;) {
      Socket client(::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          return {};
        }
        return fail("Tunnel listener failed: " + errno_text(errno));
      }
      moved = true;
      const int on = 1;
      ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      if (m_socks) {
        start_handshake(std::move(client));
      } else {
        m_waiting.push_back({std::move(client), m_config.target_host, m_config.target_port});
      }
    }
  }

  // A stalled SOCKS client must not hold up the others: each handshake has a thread of its own.
  void start_handshake(Socket client) {
    m_handshakes.spawn([cancel_fd = m_handshakes.cancel_fd(),
                        client = std::move(client)]() mutable -> std::optional<Waiting> {
      auto destination = socks5_handshake(client.fd(), kSocksReadLimit, cancel_fd);
      if (!destination) return std::nullopt;
      return Waiting{std::move(client), destination->host, destination->port};
    });
  }

  // Opens channels for waiting clients, one at a time (libssh2 allows one open in flight).
  Result<> admit_waiting(bool& moved) {
    while (!m_waiting.empty()) {
      if (!m_opening) {
        // Each connection uses the profile as it is now; one that is gone ends the tunnel.
        const auto profile = TRY(load_profile(m_data.db, m_config.server_id));
        if (m_session && m_session_key != connection_key(profile)) drop_session();
        if (!m_session && !open_session(profile)) {
          m_waiting.pop_front();
          moved = true;
          continue;
        }
        m_opening = true;
      }
      const Waiting& front = m_waiting.front();
      LIBSSH2_SESSION* session = m_session->get();
      LIBSSH2_CHANNEL* channel =
          libssh2_channel_direct_tcpip_ex(session, front.host.c_str(), front.port, "127.0.0.1", 22);
      if (!channel && libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN) return {};
      m_opening = false;
      moved = true;
      if (!channel) {
        const int code = libssh2_session_last_errno(session);
        const auto why = "Could not open forwarded SSH channel: " + ssh_error(session);
        if (is_session_failure(code)) {
          const bool retry = m_session_proven;  // it died while idle; a fresh one may do
          drop_session();
          if (retry) continue;
        }
        report_connection_failure(why);
        m_waiting.pop_front();
        continue;
      }
      m_session_proven = true;
      add_link(std::move(m_waiting.front().client), channel);
      m_waiting.pop_front();
    }
    return {};
  }

  bool open_session(const ServerProfile& profile) {
    auto session = establish_session(profile, session_sources(m_data), m_entry->stop_token());
    if (!session) {
      if (!m_entry->stopped()) report_connection_failure(session.error());
      return false;
    }
    libssh2_session_set_blocking(session->get(), 0);
    m_session.emplace(std::move(*session));
    m_session_key = connection_key(profile);
    m_session_proven = false;
    return true;
  }

  void add_link(Socket client, LIBSSH2_CHANNEL* channel) {
    Result<> ready = m_socks ? send_socks5_success(client.fd()) : Result<>();
    if (ready) ready = set_non_blocking(client.fd(), true);
    if (!ready) {
      report_connection_failure(ready.error());
      m_closer.add(channel);
      return;
    }
    m_links.emplace_back(std::move(client), channel);
  }

  void pump_links(bool& moved) {
    if (!m_session) return;
    LIBSSH2_SESSION* session = m_session->get();
    for (auto link = m_links.begin(); link != m_links.end();) {
      auto ended = link->pump(session, moved);
      if (ended && !*ended) {
        ++link;
        continue;
      }
      moved = true;
      if (!ended) {
        report_connection_failure(ended.error());
        if (is_session_failure(link->ssh_error_code())) return drop_session();
      }
      m_closer.add(link->close());
      link = m_links.erase(link);
    }
    m_closer.retry();
    if (!m_links.empty()) {
      int seconds = 0;
      libssh2_keepalive_send(session, &seconds);
    }
  }

  // The session broke: every connection on it ends.
  void drop_session() {
    for (auto& link : m_links) link.close();
    m_links.clear();
    m_closer.forget();  // freed with the session
    m_session.reset();
    m_opening = false;
  }

  void wait_for_readiness() {
    std::vector<pollfd> fds{{m_entry->wake_fd(), POLLIN, 0}, {m_listener.fd(), POLLIN, 0}};
    // An idle session is not watched: the server has nothing to say to it that cannot wait.
    const bool watched = m_session && (!m_links.empty() || m_opening || !m_closer.empty());
    if (wait_for_links(std::move(fds), watched ? &*m_session : nullptr,
                       m_opening || !m_closer.empty(), m_links, m_skipped_wait)) {
      m_entry->drain();
    }
  }

  // Everything goes before the worker ends: the listener, the handshakes in progress, the
  // clients and the session, whose socket is shut first so that freeing it never waits.
  void end() {
    m_listener.reset();
    m_handshakes.close();
    m_waiting.clear();
    drop_session();
  }

  LocalData& m_data;
  TunnelConfig m_config;
  std::shared_ptr<TunnelEntry> m_entry;
  bool m_socks;
  Inbox<Waiting> m_handshakes;
  Socket m_listener;
  std::deque<Waiting> m_waiting;
  std::optional<SshSession> m_session;
  std::string m_session_key;
  bool m_session_proven = false;
  bool m_opening = false;
  bool m_skipped_wait = false;
  std::list<Link> m_links;
  ChannelCloser m_closer;
};

}  // namespace

std::optional<std::string> run_forward_tunnel(LocalData& data, const TunnelConfig& config,
                                              const std::shared_ptr<TunnelEntry>& entry) {
  ForwardTunnel tunnel(data, config, entry);
  auto ran = tunnel.run();
  if (ran || entry->stopped()) return std::nullopt;
  return ran.error();
}

}  // namespace qm
