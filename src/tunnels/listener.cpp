/*
 * Resolves host names and turns the addresses into listening sockets or outgoing connections. Both
 * directions walk the resolver's list in order, keep the first address that works and otherwise
 * report the error of the last one tried. SOCKS listeners pass a loopback check before any socket
 * is opened. Resolving blocks the calling thread, while the sockets handed out are non-blocking.
 */
#include "tunnels/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qm {
namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Owns the resolver's list, so pointers into it last as long as this object.
struct Resolved {
  AddressList list{nullptr, ::freeaddrinfo};
  int status = 0;  // getaddrinfo's
  // EAI_SYSTEM means the reason is in errno, which is read here and not when resolving: ask for
  // the text before another call changes it.
  std::string error() const {
    return status == EAI_SYSTEM ? errno_text(errno) : gai_strerror(status);
  }
};

// AF_UNSPEC asks for IPv4 and IPv6 alike; SOCK_STREAM keeps each address from coming back once per
// socket type.
Resolved resolve(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  Resolved resolved;
  resolved.status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  resolved.list.reset(found);
  return resolved;
}

bool is_loopback(const addrinfo& address) {
  if (address.ai_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.ai_addr);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ai_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.ai_addr);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// Binds and listens on the first address that takes it; the last error otherwise.
Result<Socket> listen_on_any(const addrinfo* addresses) {
  std::string last_error = "could not resolve to any addresses";
  for (const addrinfo* a = addresses; a; a = a->ai_next) {
    Socket socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!socket) {
      last_error = errno_text(errno);
      continue;
    }
    // Lets a restarted tunnel bind its port while old connections on it are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(socket.fd(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(socket.fd(), 128) == 0) {
      return socket;
    }
    last_error = errno_text(errno);
  }
  return fail(last_error);
}

// One address outside loopback refuses the whole host, even if others qualify, because
// listen_on_any() may settle on any of them.
Result<Resolved> socks_addresses(const TunnelConfig& config) {
  // An IP literal is taken as it is; a name must resolve, to loopback addresses only.
  Resolved literal = resolve(config.bind_host, config.bind_port, AI_NUMERICHOST | AI_PASSIVE);
  // A failed literal parse just means the host is a name, so its error is dropped and the second
  // lookup's status counts.
  Resolved resolved = literal.status == 0 ? std::move(literal)
                                          : resolve(config.bind_host, config.bind_port, AI_PASSIVE);
  if (resolved.status != 0) {
    return fail(fmt::format("Could not resolve tunnel bind host {}: {}", config.bind_host,
                            resolved.error()));
  }
  if (!resolved.list) {
    return fail(fmt::format("Tunnel bind host {} did not resolve to an address", config.bind_host));
  }
  for (const addrinfo* a = resolved.list.get(); a; a = a->ai_next) {
    if (!is_loopback(*a)) {
      return fail(fmt::format(
          "SOCKS5 proxies must bind to a loopback address (127.0.0.1 or ::1). Binding {} would "
          "expose an unauthenticated proxy to other machines.",
          config.bind_host));
    }
  }
  return resolved;
}

}  // namespace

// Reads the current flags first so that the others keep their values.
Result<> set_non_blocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
    return fail(errno_text(errno));
  }
  return {};
}

Result<Socket> bind_tunnel_listener(const TunnelConfig& config) {
  auto bind_failed = [&](const std::string& why) {
    return fail(fmt::format("Could not bind {}:{}: {}", config.bind_host, config.bind_port, why));
  };
  Resolved addresses;
  if (config.kind == "socks") {
    // These errors are full sentences already and go back without the "Could not bind" prefix.
    // Other kinds skip the loopback check.
    addresses = TRY(socks_addresses(config));
  } else {
    addresses = resolve(config.bind_host, config.bind_port, AI_PASSIVE);
    if (addresses.status != 0) return bind_failed(addresses.error());
  }
  auto listener = listen_on_any(addresses.list.get());
  if (!listener) return bind_failed(listener.error());
  if (auto mode = set_non_blocking(listener->fd(), true); !mode) {
    return fail(fmt::format("Could not configure tunnel listener: {}", mode.error()));
  }
  return listener;
}

// With the default `cancel_fd` of -1 poll ignores the second entry, so the wait cannot be cut
// short.
Result<Socket> connect_tunnel_target(const std::string& host, std::uint16_t port, int cancel_fd) {
  auto unreachable = [](const std::string& why) {
    return fail(fmt::format("Could not reach local tunnel target: {}", why));
  };
  Resolved addresses = resolve(host, port, 0);
  if (addresses.status != 0) return unreachable(addresses.error());
  std::string last_error = "could not resolve to any addresses";
  for (const addrinfo* a = addresses.list.get(); a; a = a->ai_next) {
    Socket socket(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!socket) {
      last_error = errno_text(errno);
      continue;
    }
    // A non-blocking connect usually answers EINPROGRESS; a result known at once, good or bad,
    // skips the wait.
    int error = ::connect(socket.fd(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      // No limit of our own: the system gives up on an address that never answers.
      pollfd waiting[2] = {{socket.fd(), POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      while (::poll(waiting, 2, -1) < 0 && errno == EINTR) {
      }
      // Tested before the connect's own result, so cancelling wins when both are ready, and the
      // remaining addresses are not tried.
      if (waiting[1].revents != 0) return unreachable("the tunnel is ending");
      socklen_t length = sizeof(error);
      // POLLOUT says that the attempt is over, not that it worked. SO_ERROR replaces EINPROGRESS
      // with 0 on success or with the reason, such as ECONNREFUSED.
      if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error == 0) {
      // Sends small writes at once instead of holding them back to be merged, which would delay
      // interactive traffic.
      const int on = 1;
      ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      return socket;
    }
    last_error = errno_text(error);
  }
  return unreachable(last_error);
}

}  // namespace qm
