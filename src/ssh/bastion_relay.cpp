/*
 * Carries bytes both ways between a local TCP socket and an SSH channel opened through a bastion,
 * on a thread of its own. loopback_pair makes two connected sockets; BastionRelay takes over a
 * socket, the channel and the bastion's session, and its thread calls run, which loops in pump and
 * then releases what it used. pump works without blocking and keeps one queue for each direction.
 * The destructor signals the thread through m_owner_gone, and the thread reports its end through
 * m_running.
 */
#include "ssh/bastion_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 32'768;
// Reading into a queue pauses at this size, so a slow receiver cannot make it grow without bound.
// A read may start one byte below the limit, so a queue can reach 262,143 + 32,768 = 294,911
// bytes.
constexpr std::size_t kQueueLimit = 262'144;
constexpr auto kKeepaliveEvery = std::chrono::seconds(15);
constexpr auto kIdleWait = std::chrono::milliseconds(10);
// After the target has gone, how long the relay waits for the far end to finish.
constexpr auto kWindDownLimit = std::chrono::seconds(5);

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

// Does over TCP what socketpair does for local sockets. One thread can play both sides because the
// kernel completes the connection into the listen backlog, so connect returns before accept4 is
// called.
Result<std::pair<Socket, Socket>> loopback_pair() {
  // Reads errno at the moment it is called, so call it straight after the failing step.
  auto failed = [] { return fail(errno_text(errno)); };
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failed();
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the kernel choose a free port; getsockname then writes that port into
  // address, which the connect below uses.
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.fd(), 1) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failed();
  }
  Socket connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connecting ||
      ::connect(connecting.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return failed();
  }
  Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted) return failed();
  return std::pair<Socket, Socket>(std::move(connecting), std::move(accepted));
}

// The thread starts inside the initialiser list and uses the other members at once, so m_thread
// must be initialised last. The order of declaration in the class decides that, not the order of
// this list.
BastionRelay::BastionRelay(Socket relay_end, ChannelHandle channel, SshSession bastion,
                           CancelToken token)
    : m_bastion(std::move(bastion)),
      m_channel(std::move(channel)),
      m_socket(std::move(relay_end)),
      m_token(std::move(token)),
      m_thread([this] { run(); }) {}

// Waits for the thread, which must not outlive the members it uses. pump may go on relaying for up
// to 5 seconds after the flag is set, so destruction can block for that long and for the teardown
// in run.
BastionRelay::~BastionRelay() {
  m_owner_gone.store(true);
  if (m_thread.joinable()) m_thread.join();
}

void BastionRelay::run() {
  auto stopped = pump();
  // Released on this thread, in order: the socket, then the channel (in blocking mode so the
  // close is sent), then the bastion's session with whatever it owns.
  m_socket.reset();
  libssh2_session_set_blocking(m_bastion.get(), 1);
  m_channel.reset();
  if (!stopped)
    std::fprintf(stderr, "Quillmere bastion relay closed: %s\n", stopped.error().c_str());
  // Stored after the socket and channel are released, so whoever reads false knows that both are
  // gone.
  m_running.store(false);
}

// Cancellation, the wind-down limit and the end of the channel's data all count as success; only a
// failed system or library call gives an error.
Result<> BastionRelay::pump() {
  const int flags = ::fcntl(m_socket.fd(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(m_socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("Could not configure the bastion relay: " + errno_text(errno));
  }
  LIBSSH2_SESSION* session = m_bastion.get();
  LIBSSH2_CHANNEL* channel = m_channel.get();
  libssh2_session_set_blocking(session, 0);

  std::string to_channel;  // socket to channel
  std::string to_socket;   // channel to socket
  bool socket_eof = false;
  bool eof_sent = false;
  auto next_keepalive = Clock::now() + kKeepaliveEvery;
  std::optional<Clock::time_point> owner_gone_at;
  char buffer[kBlock];

  for (;;) {
    if (is_cancelled(m_token)) return {};
    if (m_owner_gone.load()) {
      // Noted once, on the first pass that sees the flag, so the limit runs from then and is not
      // pushed back by later passes.
      if (!owner_gone_at) owner_gone_at = Clock::now();
      if (Clock::now() - *owner_gone_at > kWindDownLimit) return {};
    }
    if (Clock::now() >= next_keepalive) {
      int seconds = 0;
      libssh2_keepalive_send(session, &seconds);  // errors show up on the next read anyway
      next_keepalive = Clock::now() + kKeepaliveEvery;
    }
    bool moved = false;

    // Socket to channel.
    if (!socket_eof && to_channel.size() < kQueueLimit) {
      const ssize_t got = ::recv(m_socket.fd(), buffer, sizeof(buffer), 0);
      if (got > 0) {
        to_channel.append(buffer, static_cast<std::size_t>(got));
        moved = true;
      } else if (got == 0) {
        // The local side has finished sending, but the channel may still have data for it, so only
        // this direction stops.
        socket_eof = true;
        moved = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail("Bastion relay read failed: " + errno_text(errno));
      }
    }
    while (!to_channel.empty()) {
      const ssize_t wrote = libssh2_channel_write(channel, to_channel.data(), to_channel.size());
      if (wrote == LIBSSH2_ERROR_EAGAIN) break;
      if (wrote < 0) return fail("Bastion channel write failed: " + ssh_error(session));
      // A write may take only part of the queue; the rest stays at the front, in order, for the
      // next try.
      to_channel.erase(0, static_cast<std::size_t>(wrote));
      moved = true;
    }
    // The end of data may be announced only once the queue is empty, as nothing can follow it on
    // the channel.
    if (socket_eof && to_channel.empty() && !eof_sent) {
      const int rc = libssh2_channel_send_eof(channel);
      if (rc == 0) {
        eof_sent = true;
        moved = true;
      } else if (rc != LIBSSH2_ERROR_EAGAIN) {
        return fail("Bastion channel write failed: " + ssh_error(session));
      }
    }

    // Channel to socket.
    while (to_socket.size() < kQueueLimit) {
      const ssize_t got = libssh2_channel_read(channel, buffer, sizeof(buffer));
      // Zero can mean no data yet or the end of the stream; the libssh2_channel_eof test below
      // tells them apart.
      if (got == LIBSSH2_ERROR_EAGAIN || got == 0) break;
      if (got < 0) return fail("Bastion channel read failed: " + ssh_error(session));
      to_socket.append(buffer, static_cast<std::size_t>(got));
      moved = true;
    }
    while (!to_socket.empty()) {
      // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
      // ends the process.
      const ssize_t sent = ::send(m_socket.fd(), to_socket.data(), to_socket.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // The target closed its end: nothing more can be delivered, so wind down.
        if (errno == EPIPE || errno == ECONNRESET) {
          // Dropping the undeliverable bytes lets the exit test below succeed, and socket_eof
          // makes the next pass send the end of data once to_channel is drained.
          to_socket.clear();
          socket_eof = true;
          break;
        }
        return fail("Bastion relay write failed: " + errno_text(errno));
      }
      to_socket.erase(0, static_cast<std::size_t>(sent));
      moved = true;
    }

    // Both conditions are needed: leaving while to_socket still holds bytes would lose the end of
    // the answer.
    if (libssh2_channel_eof(channel) && to_socket.empty()) return {};
    if (moved) continue;

    // Nothing moved: wait for either side, 10 ms at most so cancellation and keepalives run.
    pollfd waiting[2] = {{m_socket.fd(), 0, 0}, {m_bastion.fd(), POLLIN, 0}};
    // Ask only for events the next pass will act on. A socket at its end stays readable, so asking
    // for POLLIN then would make poll return at once and the loop spin.
    if (!socket_eof && to_channel.size() < kQueueLimit) waiting[0].events |= POLLIN;
    if (!to_socket.empty()) waiting[0].events |= POLLOUT;
    if (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
      waiting[1].events |= POLLOUT;
    }
    ::poll(waiting, 2, static_cast<int>(kIdleWait.count()));
  }
}

}  // namespace qm
