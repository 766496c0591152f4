/*
 * Keeps one worker thread's SSH session going: it sleeps until there is work, drains channel
 * output, turns bytes into whole characters for the page, and notices a dead connection. The
 * receive hook and the keepalive clock are tied by a per-thread byte counter: the hook adds to it
 * whenever libssh2 reads the socket, and the clock compares it with the value saved at an earlier
 * send. So the hook has to be installed, and the session read, on the thread that ticks the clock.
 */
#include "live/stream_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/text.h"
#include "ssh/socket.h"

namespace qm {
namespace {

constexpr std::chrono::milliseconds kRetryAfterFailure{1000};
constexpr std::chrono::milliseconds kRetryAfterWouldBlock{250};
constexpr std::string_view kNoAnswer = "the server stopped answering keepalive messages";

thread_local std::uint64_t t_inbound_bytes = 0;

// libssh2's receive function, counting what arrives. libssh2 wants -errno on failure.
ssize_t counting_recv(libssh2_socket_t fd, void* buffer, size_t length, int flags, void**) {
  const ssize_t got = ::recv(fd, buffer, length, flags);
  if (got < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  t_inbound_bytes += static_cast<std::uint64_t>(got);
  return got;
}

}  // namespace

// Non-blocking, so that clearing an idle counter or signalling a full one returns at once instead
// of stalling the caller.
Wakeup::Wakeup() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_fd < 0)
    throw std::runtime_error("Could not create a wake-up descriptor: " + errno_text(errno));
}

Wakeup::~Wakeup() {
  if (m_fd >= 0) ::close(m_fd);
}

void Wakeup::signal() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the worker.
  static_cast<void>(::write(m_fd, &one, sizeof one));
}

// One read resets the counter, so three signals cost one wake-up. Clear before taking the queued
// commands: in the other order, the signal of a command pushed in between would be erased and the
// command left waiting.
void Wakeup::clear() const {
  std::uint64_t count = 0;
  static_cast<void>(::read(m_fd, &count, sizeof count));
}

// For example, "a" plus 0xC3 returns "a" and keeps 0xC3; feeding 0xA9 next returns "é".
std::string Utf8Carry::feed(std::string_view bytes) {
  m_carry.append(bytes);
  const std::size_t keep = incomplete_utf8_tail(m_carry);
  std::string text = decode_utf8_lossy(std::string_view(m_carry).substr(0, m_carry.size() - keep));
  m_carry.erase(0, m_carry.size() - keep);
  return text;
}

std::string Utf8Carry::finish() {
  std::string text = decode_utf8_lossy(m_carry);
  m_carry.clear();
  return text;
}

void count_inbound_bytes(LIBSSH2_SESSION* session) {
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV,
                               reinterpret_cast<void*>(&counting_recv));
}

std::uint64_t inbound_bytes() {
  return t_inbound_bytes;
}

KeepaliveClock::KeepaliveClock(std::chrono::seconds interval)
    : m_interval(interval), m_due(Clock::now() + interval) {}

void KeepaliveClock::configure(LIBSSH2_SESSION* session) const {
  libssh2_keepalive_config(session, 1, static_cast<unsigned>(m_interval.count()));
}

std::optional<std::string> KeepaliveClock::tick(LIBSSH2_SESSION* session) {
  const auto now = Clock::now();
  if (now < m_due) return std::nullopt;
  // Any inbound byte counts as an answer, channel output included, not just the keepalive reply.
  if (m_unanswered_since && inbound_bytes() > *m_unanswered_since) {
    m_unanswered_since.reset();
    m_failures = 0;
  }
  std::optional<std::string> failure;
  if (m_unanswered_since) failure = std::string(kNoAnswer);
  int next = 0;
  const int rc = libssh2_keepalive_send(session, &next);
  // Nothing is counted here, not even a silence found above; the retry looks at it again.
  if (rc == LIBSSH2_ERROR_EAGAIN) {
    m_due = now + kRetryAfterWouldBlock;
    return std::nullopt;
  }
  if (rc != 0) {
    failure = ssh_error(session);
  } else if (!m_unanswered_since) {
    // Set only when empty, so later sends keep the oldest mark. If the server goes silent after
    // this send, the next due tick counts failure 1 and two retries a second apart reach 3.
    m_unanswered_since = inbound_bytes();
  }
  if (failure) {
    if (++m_failures >= kFailuresToGiveUp) return failure;
    m_due = now + kRetryAfterFailure;
    return std::nullopt;
  }
  m_failures = 0;
  // The floor keeps a `next` of 0 from making every turn of the loop due.
  m_due = now + std::max<std::chrono::milliseconds>(std::chrono::seconds{next}, kRetryAfterFailure);
  return std::nullopt;
}

// Clamped at zero because poll() takes a negative timeout as waiting forever.
std::chrono::milliseconds KeepaliveClock::until_due() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_due - Clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

void wait_for_work(const SshSession& session, int wake_fd, WaitFor socket,
                   std::chrono::milliseconds timeout) {
  const int directions =
      socket == WaitFor::Nothing ? 0 : libssh2_session_block_directions(session.get());
  short events = 0;
  if (has(socket, WaitFor::Socket) || (directions & LIBSSH2_SESSION_BLOCK_INBOUND)) {
    events |= POLLIN;
  }
  if (has(socket, WaitFor::Writable) || (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)) {
    events |= POLLOUT;
  }
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {session.fd(), events, 0}};
  // With no events wanted the socket is left out entirely, since poll() reports hang-ups and
  // errors even for an empty mask and would return at once each time.
  const nfds_t count = events ? 2 : 1;
  const int limit =
      static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 60'000));
  // The result is dropped: a timeout, a signal and readiness all just send the caller round its
  // loop, which must check for itself.
  static_cast<void>(::poll(fds, count, limit));
}

Json to_json(const LiveSessionStarted& started) {
  Json json = Json::object();
  json["sessionId"] = started.session_id;
  json["serverId"] = started.server_id;
  return json;
}

void emit_session_text(EventSink& events, std::string_view event, const std::string& session_id,
                       std::string text) {
  if (text.empty()) return;
  Json payload = Json::object();
  payload["sessionId"] = session_id;
  payload["data"] = std::move(text);
  events.emit(event, std::move(payload));
}

ChannelRead read_available(LIBSSH2_CHANNEL* channel, std::string& bytes, std::size_t limit) {
  constexpr std::size_t kReadChunk = 16'384;
  char buffer[kReadChunk];
  ChannelRead read;
  // Checked before each read, so `bytes` can pass `limit` by up to 16,383; what it already held
  // counts too.
  while (bytes.size() < limit) {
    const auto got = libssh2_channel_read(channel, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    read.failed = got < 0 && !would_block(got);
    return read;
  }
  read.full = true;
  return read;
}

// `limit` must be above zero, as libssh2 takes a timeout of 0 to mean none.
void close_channel(SshSession& session, LIBSSH2_CHANNEL* channel, std::chrono::milliseconds limit) {
  // Blocking from here on, each step bounded: a connection that died must not hold the worker.
  libssh2_session_set_timeout(session.get(), static_cast<long>(limit.count()));
  libssh2_session_set_blocking(session.get(), 1);
  if (libssh2_channel_close(channel) == 0) static_cast<void>(libssh2_channel_wait_closed(channel));
}

}  // namespace qm
