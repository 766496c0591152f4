// Remote tunnels: the server listens, each forwarded channel is connected to a target here.
#include <fmt/format.h>
#include <poll.h>

#include <cstdio>
#include <list>
#include <vector>

#include "ssh/libssh2_handles.h"
#include "ssh/session.h"
#include "tunnels/inbox.h"
#include "tunnels/link.h"
#include "tunnels/listener.h"
#include "tunnels/workers.h"

namespace qm {
namespace {

void report_connection_failure(const std::string& why) {
  std::fprintf(stderr, "Quillmere remote tunnel connection failed: %s\n", why.c_str());
}

struct ListenerDeleter {
  void operator()(LIBSSH2_LISTENER* listener) const { libssh2_channel_forward_cancel(listener); }
};
using ListenerHandle = std::unique_ptr<LIBSSH2_LISTENER, ListenerDeleter>;

// A forwarded channel and, once its helper is done, the connection to the target here.
struct Connected {
  LIBSSH2_CHANNEL* channel = nullptr;
  Result<Socket> target;
};

class RemoteTunnel {
 public:
  RemoteTunnel(LocalData& data, const TunnelConfig& config, std::shared_ptr<TunnelEntry> entry)
      : m_data(data), m_config(config), m_entry(std::move(entry)), m_connects(m_entry) {}
  ~RemoteTunnel() { end(); }

  Result<> run() {
    const auto profile = TRY(load_profile(m_data.db, m_config.server_id));
    m_session.emplace(
        TRY(establish_session(profile, session_sources(m_data), m_entry->stop_token())));
    libssh2_session_set_blocking(m_session->get(), 0);
    TRY(request_forwarding());
    while (!m_entry->stopped()) {
      bool moved = false;
      TRY(accept_channels(moved));
      for (auto& done : m_connects.take()) connect_link(done, moved);
      pump_links(moved);
      if (!moved) wait_for_readiness();
    }
    return {};
  }

 private:
  Result<> request_forwarding() {
    LIBSSH2_SESSION* session = m_session->get();
    while (!m_entry->stopped()) {
      int bound_port = 0;
      // A queue size of 0: libssh2 keeps every forwarded connection until it is accepted.
      LIBSSH2_LISTENER* listener = libssh2_channel_forward_listen_ex(
          session, m_config.bind_host.c_str(), m_config.bind_port, &bound_port, 0);
      if (listener) {
        m_listener.reset(listener);
        return {};
      }
      if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN) {
        return fail("Could not request remote forwarding: " + ssh_error(session));
      }
      wait_for_readiness();
    }
    return {};
  }

  Result<> accept_channels(bool& moved) {
    for (;;) {
      LIBSSH2_CHANNEL* channel = libssh2_channel_forward_accept(m_listener.get());
      if (!channel) {
        LIBSSH2_SESSION* session = m_session->get();
        if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN) return {};
        return fail("Remote tunnel failed: " + ssh_error(session));
      }
      moved = true;
      start_connect(channel);
    }
  }

  // Connecting may wait for the system's timeout: a helper thread does it. The channel stays
  // with the worker; the helper only carries it along.
  void start_connect(LIBSSH2_CHANNEL* channel) {
    m_connects.spawn([cancel_fd = m_connects.cancel_fd(), channel, host = m_config.target_host,
                      port = m_config.target_port]() -> std::optional<Connected> {
      return Connected{channel, connect_tunnel_target(host, port, cancel_fd)};
    });
  }

  void connect_link(Connected& done, bool& moved) {
    moved = true;
    if (!done.target) {
      report_connection_failure(done.target.error());
      m_closer.add(done.channel);
      return;
    }
    m_links.emplace_back(std::move(*done.target), done.channel, LinkEnd::WhenBothEnd);
  }

  void pump_links(bool& moved) {
    LIBSSH2_SESSION* session = m_session->get();
    for (auto link = m_links.begin(); link != m_links.end();) {
      auto ended = link->pump(session, moved);
      if (ended && !*ended) {
        ++link;
        continue;
      }
      moved = true;
      if (!ended) report_connection_failure(ended.error());
      m_closer.add(link->close());
      link = m_links.erase(link);
    }
    m_closer.retry();
    int seconds = 0;
    libssh2_keepalive_send(session, &seconds);
  }

  // New forwarded connections arrive on the SSH socket, so it is always watched for input; each
  // pass's accept reads all of it, and what a client that reads nothing leaves waits in libssh2
  // within its channel's window.
  void wait_for_readiness() {
    std::vector<pollfd> fds{{m_entry->wake_fd(), POLLIN, 0}};
    if (wait_for_links(std::move(fds), &*m_session, true, m_links, m_skipped_wait)) {
      m_entry->drain();
    }
  }

  // The helpers end first; the channels they were connecting are freed with the session.
  void end() {
    m_connects.close();
    for (auto& link : m_links) link.close();
    m_links.clear();
    m_closer.forget();
    if (m_session) {
      // Blocking for the goodbye: the server stops listening before the port counts as free.
      libssh2_session_set_blocking(m_session->get(), 1);
      libssh2_session_set_timeout(m_session->get(), 5'000);
      m_listener.reset();
      m_session.reset();
    }
  }

  LocalData& m_data;
  TunnelConfig m_config;
  std::shared_ptr<TunnelEntry> m_entry;
  Inbox<Connected> m_connects;
  std::optional<SshSession> m_session;
  ListenerHandle m_listener;
  bool m_skipped_wait = false;
  std::list<Link> m_links;
  ChannelCloser m_closer;
};

}  // namespace

std::optional<std::string> run_remote_tunnel(LocalData& data, const TunnelConfig& config,
                                             const std::shared_ptr<TunnelEntry>& entry) {
  RemoteTunnel tunnel(data, config, entry);
  auto ran = tunnel.run();
  if (ran || entry->stopped()) return std::nullopt;
  return ran.error();
}

}  // namespace qm
