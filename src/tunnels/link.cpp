/*
 * Moves bytes between a local socket and an SSH channel without blocking, and provides the wait a
 * worker uses when a pass moved nothing. Each pump fills one queue from the socket and drains it
 * to the channel, then does the reverse; a full queue stops reading on its side. The poll and
 * readiness queries mirror the conditions pump() tests, so a change to one must be made in the
 * other or the worker sleeps through work or spins.
 */
#include "tunnels/link.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "ssh/libssh2_handles.h"

namespace qm {
namespace {

// EINTR counts as "not now" as well: the bytes stay queued and a later pass tries again.
bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

// `length` must not exceed size(), or the unsigned size() wraps around. Views from front() end
// here. With 100,000 bytes stored, a head of 40,000 leaves them in place; at 50,000 the front is
// erased and the other 50,000 move down.
void ByteQueue::consume(std::size_t length) {
  m_head += length;
  if (m_head == m_bytes.size()) {
    clear();
  } else if (m_head >= kTunnelBlock && m_head * 2 >= m_bytes.size()) {
    m_bytes.erase(0, m_head);  // at most half the queue moves, and only now and then
    m_head = 0;
  }
}

void ByteQueue::clear() {
  m_bytes.clear();
  m_head = 0;
}

Link::Link(Socket socket, LIBSSH2_CHANNEL* channel, LinkEnd end)
    : m_socket(std::move(socket)), m_channel(channel), m_end(end) {}

// Codes left out, such as EAGAIN or an error of one channel, give false. So does 0, which a link
// keeps when its socket failed rather than SSH.
bool is_session_failure(int code) {
  switch (code) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_DECRYPT:
    case LIBSSH2_ERROR_ENCRYPT:
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE:
    case LIBSSH2_ERROR_PROTO:
    case LIBSSH2_ERROR_BAD_SOCKET:
    case LIBSSH2_ERROR_ALLOC:
      return true;
    default:
      return false;
  }
}

// With WhenChannelEnds the link can end while bytes for the channel still wait; close() drops
// them.
Result<bool> Link::pump(LIBSSH2_SESSION* session, bool& moved) {
  TRY(socket_to_channel(session, moved));
  TRY(channel_to_socket(session, moved));
  const bool channel_done = m_channel_eof && m_to_socket.empty();
  if (m_end == LinkEnd::WhenChannelEnds) return channel_done;
  // Waits until the queue is empty, since shutting the write side earlier would make the remaining
  // sends fail.
  if (channel_done && !m_socket_shut) {
    ::shutdown(m_socket.fd(), SHUT_WR);
    m_socket_shut = true;
  }
  return channel_done && m_socket_eof && m_eof_sent;
}

Result<> Link::socket_to_channel(LIBSSH2_SESSION* session, bool& moved) {
  char buffer[kTunnelBlock];
  // The limit is tested before the read, so the queue can pass it by almost one block: 262,143 +
  // 32,768 = 294,911 bytes at most.
  if (!m_socket_eof && m_to_channel.size() < kTunnelQueueLimit) {
    const ssize_t got = ::recv(m_socket.fd(), buffer, sizeof(buffer), 0);
    if (got > 0) {
      m_to_channel.append(buffer, static_cast<std::size_t>(got));
      moved = true;
    } else if (got == 0) {
      m_socket_eof = true;
      moved = true;
    } else if (!would_block(errno)) {
      return fail("Tunnel socket read failed: " + errno_text(errno));
    }
  }
  // The channel may take part of the data, so the loop goes on with the rest until libssh2 reports
  // EAGAIN.
  while (!m_to_channel.empty()) {
    const auto pending = m_to_channel.front();
    const ssize_t wrote = libssh2_channel_write(m_channel, pending.data(), pending.size());
    if (wrote == LIBSSH2_ERROR_EAGAIN) break;
    if (wrote < 0) {
      m_ssh_error = static_cast<int>(wrote);
      return fail("Tunnel SSH write failed: " + ssh_error(session));
    }
    m_to_channel.consume(static_cast<std::size_t>(wrote));
    moved = true;
  }
  // End-of-file must follow the last queued byte. On EAGAIN the flag stays false and the next pump
  // sends it again.
  if (m_socket_eof && m_to_channel.empty() && !m_eof_sent) {
    const int rc = libssh2_channel_send_eof(m_channel);
    if (rc == 0) {
      m_eof_sent = true;
      moved = true;
    } else if (rc != LIBSSH2_ERROR_EAGAIN) {
      m_ssh_error = rc;
      return fail("Tunnel SSH write failed: " + ssh_error(session));
    }
  }
  return {};
}

Result<> Link::channel_to_socket(LIBSSH2_SESSION* session, bool& moved) {
  char buffer[kTunnelBlock];
  // Reads on until EAGAIN or a full queue, because input libssh2 has already buffered no longer
  // makes the SSH socket readable.
  while (!m_channel_eof && m_to_socket.size() < kTunnelQueueLimit) {
    const ssize_t got = libssh2_channel_read(m_channel, buffer, sizeof(buffer));
    if (got == LIBSSH2_ERROR_EAGAIN) break;
    if (got < 0) {
      m_ssh_error = static_cast<int>(got);
      return fail("Tunnel SSH read failed: " + ssh_error(session));
    }
    if (got == 0) {  // libssh2 answers 0 once the server sent end-of-file or closed
      m_channel_eof = true;
      moved = true;
      break;
    }
    m_to_socket.append(buffer, static_cast<std::size_t>(got));
    moved = true;
  }
  while (!m_to_socket.empty()) {
    const auto pending = m_to_socket.front();
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t sent = ::send(m_socket.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (would_block(errno)) break;
      return fail("Tunnel socket write failed: " + errno_text(errno));
    }
    m_to_socket.consume(static_cast<std::size_t>(sent));
    moved = true;
  }
  return {};
}

short Link::poll_events() const {
  short events = 0;
  // After end-of-file the socket stays readable, so asking for POLLIN then would wake every wait
  // at once.
  if (!m_socket_eof && m_to_channel.size() < kTunnelQueueLimit) events |= POLLIN;
  if (!m_to_socket.empty()) events |= POLLOUT;
  return events;
}

bool Link::wants_ssh_input() const {
  if (!m_channel_eof && m_to_socket.size() < kTunnelQueueLimit) return true;
  return !m_to_channel.empty() || (m_socket_eof && !m_eof_sent);
}

bool Link::can_move_now() const {
  // Stream 0 below is the channel's ordinary data. A full m_to_socket gives false even when
  // libssh2 holds input, as pump() would not read it.
  if (!m_to_channel.empty() && libssh2_channel_window_write(m_channel) > 0) return true;
  if (m_channel_eof || m_to_socket.size() >= kTunnelQueueLimit) return false;
  return libssh2_poll_channel_read(m_channel, 0) > 0 || libssh2_channel_eof(m_channel) == 1;
}

LIBSSH2_CHANNEL* Link::close() {
  m_socket.reset();
  m_to_channel.clear();
  m_to_socket.clear();
  // Leaves null behind, so a second close() hands over nothing, which ChannelCloser::add()
  // ignores.
  return std::exchange(m_channel, nullptr);
}

// `fds` must not be empty, and its first entry is the one reported on. `skipped_last` belongs to
// the caller and has to survive between calls.
bool wait_for_links(std::vector<pollfd> fds, const SshSession* session, bool ssh_input,
                    const std::list<Link>& links, bool& skipped_last) {
  int timeout_ms = 1000;  // keepalives, and a stop even without the wake-up pipe
  if (std::any_of(links.begin(), links.end(),
                  [](const Link& link) { return link.can_move_now(); })) {
    if (!skipped_last) {
      skipped_last = true;
      return false;
    }
    // The second call in a row with movable data polls for 5 ms, then the flag is reset and the
    // next may skip again.
    timeout_ms = 5;
  }
  skipped_last = false;
  if (session) {
    short events = 0;
    if (ssh_input || std::any_of(links.begin(), links.end(),
                                 [](const Link& link) { return link.wants_ssh_input(); })) {
      events |= POLLIN;
    }
    if (libssh2_session_block_directions(session->get()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
      events |= POLLOUT;
    }
    fds.push_back({session->fd(), events, 0});
  }
  for (const auto& link : links) fds.push_back({link.fd(), link.poll_events(), 0});
  // Readiness of the other descriptors is not passed on; the caller's next pass simply tries them
  // all.
  return ::poll(fds.data(), fds.size(), timeout_ms) > 0 && fds[0].revents != 0;
}

void ChannelCloser::add(LIBSSH2_CHANNEL* channel) {
  if (channel) m_closing.push_back(channel);
  retry();
}

void ChannelCloser::retry() {
  // Any answer but EAGAIN, errors included, takes the channel off the list, so it is not freed
  // twice.
  std::erase_if(m_closing, [](LIBSSH2_CHANNEL* channel) {
    return libssh2_channel_free(channel) != LIBSSH2_ERROR_EAGAIN;
  });
}

}  // namespace qm
