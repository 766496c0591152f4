/*
 * Runs an epoll loop that moves each client connection through a small state machine. Socket bytes
 * go through receive() into the request reader, advance() consults the handler at the head and
 * again when the body is complete, and queue_response() and flush() send the answer. The
 * connection then starts over, closes or becomes a stream. Connections belong to the thread in
 * run(); other threads reach it through the mutex-guarded Inbox and an eventfd that wakes the
 * loop. Sockets must be bound before run(), and anything that may close a connection must be
 * followed by a fresh lookup by id.
 */
#include "app/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace qm {
namespace {

// Epoll events carry a 64-bit key instead of a descriptor. 0 and 1 are reserved for the listener
// and the wake-up eventfd, so connection ids start at 2.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
// One recv() asks for at most this much, so the 1 MiB budget below allows 16 full reads in a row.
constexpr std::size_t kReadChunk = 64 * 1024;
// How much one connection may read per wake-up, so a fast sender cannot starve the others.
constexpr std::size_t kReadBudget = 1024 * 1024;
constexpr auto kListenerPause = std::chrono::milliseconds(100);

// Statuses without a case still give a valid status line: 503 would go out as "HTTP/1.1 503
// Error".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// Builds the plain-text answers the server gives without the handler: the reader's failure
// statuses and the 408 from expire(). Status 400 takes the default text.
HttpResponse error_response(int status) {
  std::string_view text;
  switch (status) {
    case 408:
      text = "The request took too long to arrive.";
      break;
    case 413:
      text = "The request is larger than Quillmere accepts.";
      break;
    case 431:
      text = "The request's header is larger than Quillmere accepts.";
      break;
    case 501:
      text = "Quillmere does not accept this transfer encoding.";
      break;
    case 505:
      text = "Quillmere speaks HTTP/1.1.";
      break;
    default:
      text = "Quillmere could not read this request.";
      break;
  }
  return HttpResponse{status, "text/plain; charset=utf-8", std::string(text), {}, false};
}

// Reads errno, so it must be called before any other call that could overwrite it.
std::string errno_text() {
  return std::strerror(errno);
}

}  // namespace

// Where other threads leave responses and broadcast text for the server's thread. Shared with
// every pending Respond, so a command finishing after the server has gone writes into the void.
struct HttpServer::Inbox {
  // Takes ownership of the eventfd. It is closed when the last holder lets go, so a late response
  // writes to a descriptor that is still this one and not to a reused number.
  explicit Inbox(int fd) : wake_fd(fd) {}
  ~Inbox() { ::close(wake_fd); }

  // An eventfd adds up what is written to it, so several wakes before the loop reads it merge into
  // one wake-up. The queues hold the actual work, so nothing is lost by that.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  const int wake_fd;
  // Guards `responses` and `broadcasts`, which other threads fill and the server's thread swaps
  // out.
  std::mutex mutex;
  // Keyed by connection id, not by pointer, because the connection may close before its response
  // is ready.
  std::vector<std::pair<std::uint64_t, HttpResponse>> responses;
  std::vector<std::string> broadcasts;
  // Atomic so that stream_backlog() can read it without taking the mutex.
  std::atomic<std::size_t> broadcast_bytes{0};  // in `broadcasts`
};

// One client socket and all that is kept for it. A request goes from Reading to Waiting while the
// handler works, then to Writing, and back to Reading on a kept-alive connection. Refusals and
// errors go straight from Reading to Writing. An event stream enters Streaming and stays there
// until it closes.
struct HttpServer::Connection {
  enum class State { Reading, Waiting, Writing, Streaming };

  Connection(int socket, std::uint64_t key, HttpRequestReader::Limits limits)
      : fd(socket), id(key), accepted(Clock::now()), reader(limits) {}
  // Input that was read but not yet consumed may hold part of a request, so it is cleared before
  // the memory is released.
  ~Connection() {
    wipe(input);
    ::close(fd);
  }

  int fd;
  std::uint64_t id;  // also the order of arrival
  Clock::time_point accepted;
  State state = State::Reading;
  HttpRequestReader reader;
  SecretText input;
  std::string output;
  // How much of the front of `output` the socket has taken. It stays at or below output.size(),
  // which keeps backlog() from wrapping around.
  std::size_t output_sent = 0;
  // Kept across requests: once one request was accepted, later ones without a token do not make
  // the connection evictable again.
  bool authenticated = false;  // has carried an accepted token
  // Set when the head timer starts, so that further bytes of the same head do not restart it.
  bool head_timer_started = false;
  bool keep_alive = true;
  // When expire() acts on this connection. Empty while the handler works and while streaming, as
  // neither has a time limit here.
  std::optional<Clock::time_point> deadline;
  // The event mask last given to epoll. It starts at 0 to match the empty mask the socket is added
  // with.
  std::uint32_t interest = 0;

  std::size_t backlog() const { return output.size() - output_sent; }
  // Connections that can be closed to make room: never authenticated, and not being answered.
  bool evictable() const { return !authenticated && state == State::Reading; }
};

// The eventfd is registered here, before bind_loopback(), so a stop() or broadcast() made before
// run() is still noticed by the loop.
HttpServer::HttpServer(Handler& handler, Options options)
    : m_handler(handler), m_options(options), m_next_id(kWakeKey + 1) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_inbox = std::make_shared<Inbox>(m_wake);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

// Clearing the map closes the client sockets without going through close_connection(), so the
// stream progress callback is not called during destruction. The eventfd is left to the Inbox,
// which pending responders may still hold.
HttpServer::~HttpServer() {
  m_connections.clear();
  if (m_listener >= 0) ::close(m_listener);
  ::close(m_epoll);
}

// Binds, listens and then asks the kernel for the address, because with port 0 the real port is
// known only after bind(). On failure the socket stays in m_listener and the destructor closes it.
Result<std::uint16_t> HttpServer::bind_loopback(std::uint16_t port) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return fail(errno_text());
  // Lets the port be bound again while old connections from a previous run linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, SOMAXCONN) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(errno_text());
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerKey;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event) != 0) return fail(errno_text());
  return ntohs(address.sin_port);
}

// Uses just an atomic store and write(), with no lock, which is what makes it usable in a signal
// handler. The flag is set before the wake-up so that the woken loop sees it. It is not cleared
// again, so a later run() returns at once.
void HttpServer::stop() {
  m_stopping.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(m_wake, &one, sizeof one);
}

void HttpServer::broadcast(std::string text) {
  {
    // Counting and queueing happen under one lock, so deliver_inbox() cannot take out a text whose
    // bytes are not counted yet and subtract too much.
    std::lock_guard lock(m_inbox->mutex);
    m_inbox->broadcast_bytes += text.size();
    m_inbox->broadcasts.push_back(std::move(text));
  }
  m_inbox->wake();
}

// Adds text still in the inbox to the worst stream's unsent bytes: 3 MiB queued with the slowest
// stream 5 MiB behind gives 8 MiB.
std::size_t HttpServer::stream_backlog() const {
  return m_inbox->broadcast_bytes.load() + m_largest_stream_backlog.load();
}

// Scans all streams, since the one that was furthest behind may have caught up or closed. With no
// stream open the result is 0, which lets waiting producers go on.
void HttpServer::stream_backlog_changed() {
  std::size_t largest = 0;
  for (const auto& [id, connection] : m_connections) {
    if (connection->state == Connection::State::Streaming) {
      largest = std::max(largest, connection->backlog());
    }
  }
  m_largest_stream_backlog.store(largest);
  if (m_stream_progress) m_stream_progress();
}

bool HttpServer::run() {
  std::array<epoll_event, 128> events{};
  while (!m_stopping.load()) {
    // The longest sleep in milliseconds when no deadline comes sooner.
    int timeout = 1000;
    if (auto deadline = next_deadline()) {
      // Rounded up so the loop does not wake just before a deadline: 0.4 ms left becomes 1 ms,
      // where rounding down would give 0 and spin. A deadline already past is clamped to 0.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long>(left, 0, timeout));
    }
    const int count = ::epoll_wait(m_epoll, events.data(), events.size(), timeout);
    // A signal is not a failure. The count is then -1, the event loop below is skipped, and the
    // stop flag is checked again.
    if (count < 0 && errno != EINTR) return false;
    for (int i = 0; i < count; ++i) on_event(events[i].data.u64, events[i].events);
    // Runs before expire(), so requests already buffered move on before their deadlines are
    // judged.
    advance_ready();
    expire(Clock::now());
    if (count > 0) wipe_stack_below();  // requests may carry passwords
  }
  return true;
}

void HttpServer::on_event(std::uint64_t id, std::uint32_t events) {
  if (id == kListenerKey) return accept_clients();
  if (id == kWakeKey) return deliver_inbox();
  // An earlier event in the same batch may have closed this connection. Ids are not reused, so a
  // stale event finds nothing instead of hitting a newer client, as it could with descriptors.
  auto found = m_connections.find(id);
  if (found == m_connections.end()) return;
  Connection& connection = *found->second;
  // Both directions are gone: nothing can be read or answered any more.
  if (events & (EPOLLERR | EPOLLHUP)) return close_connection(id);
  if (events & EPOLLIN) {
    receive(connection);
    // receive() may have destroyed the connection, which would leave the reference dangling for
    // flush().
    if (!m_connections.contains(id)) return;
  }
  if (events & EPOLLOUT) flush(connection);
}

// --- Accepting --------------------------------------------------------------------------------

void HttpServer::accept_clients() {
  // Takes at most 64 clients per wake-up so existing connections get their turn. Epoll is
  // level-triggered here and reports the listener again if more are waiting.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern one attempt or one client that already left, so the next may still
      // succeed.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors with none to give back: listen again a little later.
      if ((errno == EMFILE || errno == ENFILE) && !evict_oldest(Clock::now())) pause_listener();
      // Covers an empty queue as well as a descriptor just freed by eviction; in the latter case
      // the client still waiting triggers the next wake-up.
      return;
    }
    if (!make_room()) {
      ::close(fd);
      continue;
    }
    // Turns off Nagle's algorithm, so small responses and stream events are sent without waiting
    // for earlier data to be acknowledged.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto id = m_next_id++;
    auto& connection =
        *m_connections.emplace(id, std::make_unique<Connection>(fd, id, m_options.limits))
             .first->second;
    // Added with an empty mask; start_request() then sets EPOLLIN through set_interest(), which
    // modifies an existing registration and so needs this one first.
    epoll_event event{};
    event.data.u64 = id;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    start_request(connection);
    // The request has usually arrived with the connection: reading it now lets a burst of
    // clients authenticate before the next arrivals count them against the cap.
    receive(connection);
  }
}

// Past the cap on connections that never authenticated, closes the oldest of them that has had
// its chance to; at the cap on all connections, the oldest of them whatever its age. False when
// nothing can go and the new connection must not stay.
bool HttpServer::make_room() {
  // Here the eviction must succeed, or the new client is turned away.
  if (m_connections.size() >= m_options.max_connections) return evict_oldest(Clock::now());
  const auto unauthenticated = std::ranges::count_if(
      m_connections, [](const auto& item) { return item.second->evictable(); });
  // The result is ignored on purpose of the rule above: with the default 64, a 65th client evicts
  // the oldest if that is at least a second old, and is admitted either way. A burst can thus go
  // past 64, up to max_connections.
  if (static_cast<std::size_t>(unauthenticated) >= m_options.max_unauthenticated) {
    evict_oldest(Clock::now() - m_options.authentication_grace);
  }
  return true;
}

// Closes the oldest connection that never authenticated and arrived before `arrived_by`.
bool HttpServer::evict_oldest(Clock::time_point arrived_by) {
  Connection* oldest = nullptr;
  for (const auto& [id, connection] : m_connections) {
    // Ids grow with each accept, so the smallest id among the candidates is the oldest connection.
    if (connection->evictable() && connection->accepted <= arrived_by &&
        (!oldest || id < oldest->id)) {
      oldest = connection.get();
    }
  }
  if (oldest) close_connection(oldest->id);
  return oldest != nullptr;
}

// With an empty mask the listener stays registered but silent. Otherwise the client still in the
// queue would make epoll_wait() return at once, over and over. expire() resumes it.
void HttpServer::pause_listener() {
  m_listener_paused_until = Clock::now() + kListenerPause;
  epoll_event event{};
  event.data.u64 = kListenerKey;
  ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event);
}

void HttpServer::resume_listener() {
  m_listener_paused_until.reset();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerKey;
  ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event);
}

// --- Reading ----------------------------------------------------------------------------------

void HttpServer::start_request(Connection& connection) {
  connection.reader.reset();
  connection.state = Connection::State::Reading;
  connection.head_timer_started = false;
  connection.deadline = Clock::now() + m_options.idle_timeout;
  set_interest(connection, EPOLLIN);
  // A pipelined request may already be waiting; it is read after the current wake-up, not from
  // here, so answering many small requests never nests calls.
  if (!connection.input.empty()) m_ready.push_back(connection.id);
}

// Reads until the socket is empty, the budget is spent or the request leaves Reading. Bytes left
// in the kernel are reported again by level-triggered epoll. The id is copied first because the
// connection may be destroyed along the way.
void HttpServer::receive(Connection& connection) {
  const auto id = connection.id;
  std::size_t budget = kReadBudget;
  while (budget > 0) {
    if (connection.state != Connection::State::Reading) {
      // Nothing more is read from a connection while it is answered; on a stream, what the
      // client sends is dropped.
      if (connection.state != Connection::State::Streaming) return;
      std::array<char, 4096> scratch{};
      const auto got = ::recv(connection.fd, scratch.data(), scratch.size(), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) close_connection(id);
      if (got <= 0) return;
      continue;
    }
    const auto before = connection.input.size();
    // Grows the buffer, reads into the new tail and cuts it to what arrived: with 100 bytes left
    // over and 300 received it goes to 65,636 and then to 400. On an error the length returns to
    // 100.
    connection.input.resize(before + kReadChunk);
    const auto got = ::recv(connection.fd, connection.input.data() + before, kReadChunk, 0);
    connection.input.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    // Zero means the client has finished sending, which ends the connection. The errors excluded
    // here just mean that there is nothing to read right now.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return close_connection(id);
    }
    if (got < 0) return;
    budget -= std::min(budget, static_cast<std::size_t>(got));
    advance(connection);
    if (!m_connections.contains(id)) return;
  }
}

// Works by id because a queued connection may have closed since. Requests answered here can queue
// the same id again; the loop ends because nothing is read from sockets and each round uses up
// buffered bytes.
void HttpServer::advance_ready() {
  while (!m_ready.empty()) {
    const auto id = m_ready.front();
    m_ready.pop_front();
    if (auto found = m_connections.find(id); found != m_connections.end()) advance(*found->second);
  }
}

// Moves the current request on as far as the bytes read so far allow.
void HttpServer::advance(Connection& connection) {
  using Stage = HttpRequestReader::Stage;
  auto& reader = connection.reader;
  while (connection.state == Connection::State::Reading) {
    const auto stage = reader.feed(connection.input);
    if (stage == Stage::Head) {
      // Started once per request, so a client trickling single bytes cannot push the limit out.
      if (reader.started() && !connection.head_timer_started) {
        connection.head_timer_started = true;
        connection.deadline = Clock::now() + m_options.head_timeout;
      }
      return;
    }
    if (stage == Stage::Body) return;
    if (stage == Stage::Failed) {
      // After a parse failure the end of the request is unknown, so the following bytes cannot be
      // read as a new one.
      connection.keep_alive = false;
      return queue_response(connection, error_response(reader.error_status()));
    }
    if (stage == Stage::HeadRead) {
      auto verdict = m_handler.check(reader.request());
      connection.authenticated = connection.authenticated || verdict.authenticated;
      if (verdict.refusal) {
        // An unread body would be taken for the next request: the connection ends instead.
        connection.keep_alive = reader.request().keep_alive() && !reader.expects_body();
        return queue_response(connection, *verdict.refusal);
      }
      // A client that sent this header may hold its body back until it sees the interim response.
      if (reader.expects_body() && reader.request().header("expect") == "100-continue") {
        connection.output += "HTTP/1.1 100 Continue\r\n\r\n";
        flush(connection);
        if (!m_connections.contains(connection.id)) return;
      }
      reader.read_body();
      // Set once for the whole body; later chunks do not extend it.
      connection.deadline = Clock::now() + m_options.body_timeout;
      continue;
    }
    // Complete: the handler answers whenever it is ready.
    connection.state = Connection::State::Waiting;
    connection.deadline.reset();
    connection.keep_alive = reader.request().keep_alive();
    // Stops input events while the handler works, or unread data would wake the loop repeatedly.
    // Epoll reports errors and hang-ups even with an empty mask.
    set_interest(connection, 0);
    // The responder holds the inbox and an id, not the server or the connection, so it can be
    // called after either is gone.
    auto inbox = m_inbox;
    m_handler.handle(reader.request(), [inbox, id = connection.id](HttpResponse response) {
      {
        std::lock_guard lock(inbox->mutex);
        inbox->responses.emplace_back(id, std::move(response));
      }
      inbox->wake();
    });
    // The connection still exists even if the handler responded inside handle(), because
    // responding only queues.
    wipe(reader.request().body);
  }
}

// --- Answering --------------------------------------------------------------------------------

void HttpServer::deliver_inbox() {
  // Drains the eventfd before taking the queues. The other way round, an item added in between
  // would have its wake-up swallowed and would sit until the next one.
  std::uint64_t ignored = 0;
  [[maybe_unused]] auto drained = ::read(m_wake, &ignored, sizeof ignored);
  std::vector<std::pair<std::uint64_t, HttpResponse>> responses;
  std::vector<std::string> broadcasts;
  {
    // The lock covers just the swaps. Delivery can run the progress callback, and a broadcast()
    // from there would deadlock on a held mutex.
    std::lock_guard lock(m_inbox->mutex);
    responses.swap(m_inbox->responses);
    broadcasts.swap(m_inbox->broadcasts);
  }
  // Responses go first, so a stream opened by one of them also gets the broadcasts of this batch.
  for (auto& [id, response] : responses) deliver(id, std::move(response));
  if (broadcasts.empty()) return;
  std::size_t broadcast_bytes = 0;
  for (const auto& text : broadcasts) broadcast_bytes += text.size();
  // Ids are gathered first because closing a stream erases it from the map being walked.
  std::vector<std::uint64_t> streams;
  for (const auto& [id, connection] : m_connections) {
    if (connection->state == Connection::State::Streaming) streams.push_back(id);
  }
  for (const auto id : streams) {
    auto& connection = *m_connections.at(id);
    for (const auto& text : broadcasts) connection.output += text;
    // A stream that stopped reading is cut off rather than buffered without end.
    if (connection.backlog() > m_options.stream_backlog_bytes) {
      close_connection(id);
      continue;
    }
    flush(connection);
  }
  // Counted in the streams' backlogs from here on (or dropped with no stream open).
  m_inbox->broadcast_bytes -= broadcast_bytes;
  stream_backlog_changed();
}

void HttpServer::deliver(std::uint64_t id, HttpResponse response) {
  auto found = m_connections.find(id);
  // The client may have left while the handler worked; its response is then dropped.
  if (found == m_connections.end() || found->second->state != Connection::State::Waiting) return;
  queue_response(*found->second, response);
}

// Appends to `output` rather than replacing it, since a "100 Continue" may still be unsent. Ends
// in flush(), which can destroy the connection, so callers must not use the reference afterwards
// without looking the id up.
void HttpServer::queue_response(Connection& connection, const HttpResponse& response) {
  auto& out = connection.output;
  out += fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  if (!response.content_type.empty()) {
    out += fmt::format("Content-Type: {}\r\n", response.content_type);
  }
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (response.event_stream) {
    // The stream's end is the connection's end.
    out += "Connection: close\r\n\r\n";
    connection.state = Connection::State::Streaming;
    connection.deadline.reset();
    set_interest(connection, EPOLLIN);
  } else {
    // The length is sent even for an empty body; on a kept-alive connection it tells the client
    // where the response ends.
    out += fmt::format("Content-Length: {}\r\nConnection: {}\r\n\r\n", response.body.size(),
                       connection.keep_alive ? "keep-alive" : "close");
    out += response.body;
    connection.state = Connection::State::Writing;
    connection.deadline = Clock::now() + m_options.write_timeout;
  }
  flush(connection);
}

// Sends what the socket will take, then picks the next step from the state: wait for room, start
// the next request or close.
void HttpServer::flush(Connection& connection) {
  while (connection.backlog() > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here; by default SIGPIPE
    // would end the process.
    const auto sent = ::send(connection.fd, connection.output.data() + connection.output_sent,
                             connection.backlog(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) return close_connection(connection.id);
    connection.output_sent += static_cast<std::size_t>(sent);
    // Renewed on each successful send, so the limit is on a stall and a large response to a slow
    // but steady client is not cut off.
    if (connection.state == Connection::State::Writing) {
      connection.deadline = Clock::now() + m_options.write_timeout;
    }
  }
  const bool pending = connection.backlog() > 0;
  if (!pending) {
    connection.output.clear();
    connection.output_sent = 0;
  } else if (connection.output_sent > connection.output.size() / 2) {
    // Dropped only once more than half is sent, so fewer bytes are moved than were sent: with 60
    // of 100 KiB gone, 40 are shifted. Trimming after every send would copy the rest each time.
    connection.output.erase(0, connection.output_sent);
    connection.output_sent = 0;
  }
  const std::uint32_t writable = pending ? std::uint32_t{EPOLLOUT} : 0;
  switch (connection.state) {
    case Connection::State::Streaming:
      // This stream may have been the one furthest behind. Growth is recorded at the end of
      // deliver_inbox() instead.
      if (connection.backlog() < m_largest_stream_backlog.load()) stream_backlog_changed();
      return set_interest(connection, EPOLLIN | writable);
    case Connection::State::Writing:
      if (pending) return set_interest(connection, EPOLLOUT);
      if (!connection.keep_alive) return close_connection(connection.id);
      return start_request(connection);
    case Connection::State::Reading:  // after "100 Continue"
      return set_interest(connection, EPOLLIN | writable);
    // Part of a "100 Continue" may still be going out while the handler works.
    case Connection::State::Waiting:
      return set_interest(connection, writable);
  }
}

// --- Time limits and bookkeeping ----------------------------------------------------------------

std::optional<HttpServer::Clock::time_point> HttpServer::next_deadline() const {
  std::optional<Clock::time_point> next = m_listener_paused_until;
  for (const auto& [id, connection] : m_connections) {
    if (connection->deadline && (!next || *connection->deadline < *next)) {
      next = connection->deadline;
    }
  }
  return next;
}

void HttpServer::expire(Clock::time_point now) {
  if (m_listener_paused_until && now >= *m_listener_paused_until) resume_listener();
  // Gathered first because closing erases from the map being walked.
  std::vector<std::uint64_t> late;
  for (const auto& [id, connection] : m_connections) {
    if (connection->deadline && *connection->deadline <= now) late.push_back(id);
  }
  for (const auto id : late) {
    auto& connection = *m_connections.at(id);
    if (connection.state == Connection::State::Reading && connection.reader.started()) {
      // Tell a slow client why, if it is still listening; it gets one try.
      connection.keep_alive = false;
      connection.deadline.reset();
      queue_response(connection, error_response(408));
      // A full send has already closed the connection, as keep_alive is false. If bytes remain,
      // the client is not reading and is closed below without another wait.
      if (!m_connections.contains(id) || connection.backlog() == 0) continue;
    }
    close_connection(id);
  }
}

// Skips the system call when the mask is unchanged, which is common because flush() calls this
// after every send.
void HttpServer::set_interest(Connection& connection, std::uint32_t interest) {
  if (connection.interest == interest) return;
  connection.interest = interest;
  epoll_event event{};
  event.events = interest;
  event.data.u64 = connection.id;
  ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
}

void HttpServer::close_connection(std::uint64_t id) {
  auto found = m_connections.find(id);
  if (found == m_connections.end()) return;
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second->fd, nullptr);
  // Read before the erase destroys the connection. The backlog is recomputed after it, so the
  // closed stream no longer counts and producers held back by it can go on.
  const bool streaming = found->second->state == Connection::State::Streaming;
  m_connections.erase(found);
  if (streaming) stream_backlog_changed();
}

}  // namespace qm
