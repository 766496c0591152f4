/*
 * Opens TCP connections under a time limit and prepares their descriptors for libssh2. connect_tcp
 * resolves the name, creates the socket and hands its descriptor to connect_with_timeout, which
 * makes it non-blocking for the length of the connect. On success the caller owns the Socket; on
 * failure its destructor closes the descriptor. tune_ssh_socket and wait_for_session work on a
 * bare descriptor and take no ownership.
 */
#include "ssh/socket.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>

namespace qm {

std::string errno_text(int error) {
  return std::strerror(error);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

void Socket::reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

namespace {

// A bracketed IPv6 literal ("[fe80::1%eth0]") is looked up without its brackets.
std::string resolver_host(const std::string& host) {
  // The size is tested first because front() and back() need a non-empty string. "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Result<> connect_with_timeout(int fd, const sockaddr* address, socklen_t length,
                              std::chrono::milliseconds timeout) {
  // Kept so that the blocking mode can be restored once connected. The error returns skip that
  // step, as connect_tcp then drops the socket.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, address, length) != 0) {
    // EINPROGRESS means the connect goes on in the background; poll reports its end as
    // writability.
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return fail(errno_text(ETIMEDOUT));
    if (ready < 0) return fail(errno_text(errno));
    // Writable only means that the attempt has ended. SO_ERROR holds its outcome, for example
    // ECONNREFUSED, or 0 when connected.
    int error = 0;
    socklen_t size = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return fail(errno_text(error));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

Result<Socket> connect_tcp(const std::string& host, std::uint16_t port,
                           std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(resolver_host(host).c_str(), service.c_str(), &hints, &found);
  // With EAI_SYSTEM the reason is in errno; the other codes have their own text.
  if (rc != 0) {
    return fail(fmt::format("Could not resolve {}: {}", host,
                            rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  if (!found) return fail(fmt::format("Could not resolve {}", host));
  // Only the first address is tried, so an unreachable host costs one timeout at most.
  Socket socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!socket) return fail(fmt::format("Could not reach {}: {}", host, errno_text(errno)));
  if (auto connected =
          connect_with_timeout(socket.fd(), found->ai_addr, found->ai_addrlen, timeout);
      !connected) {
    return fail(fmt::format("Could not reach {}: {}", host, connected.error()));
  }
  return socket;
}

Result<> tune_ssh_socket(int fd, std::chrono::seconds io_timeout) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // A limit of zero seconds would mean no timeout at all to the kernel.
  timeval limit{};
  limit.tv_sec = io_timeout.count();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
    return fail(errno_text(errno));
  }
  return {};
}

void wait_for_session(int fd, LIBSSH2_SESSION* session, std::chrono::milliseconds timeout) {
  // A bit mask: both directions can be set at once, for instance during a key exchange.
  const int directions = libssh2_session_block_directions(session);
  pollfd waiting{fd, 0, 0};
  if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) waiting.events |= POLLIN;
  if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) waiting.events |= POLLOUT;
  // Nothing pending in either direction: data may already sit in libssh2's buffers, so
  // wait only for new input, briefly.
  if (waiting.events == 0) waiting.events = POLLIN;
  ::poll(&waiting, 1, static_cast<int>(timeout.count()));
}

}  // namespace qm
