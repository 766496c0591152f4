// The pieces a live session's worker thread is built from: a terminal moves keystrokes in and
// output out, a live log stream only output out; both wait, decode and keep the connection alive
// the same way.
//
//   auto queue = std::make_shared<CommandQueue<MyCommand>>();   // the page's commands, any thread
//   queue->push(command);                                         // false once the worker is gone
//
//   // in the worker, on the session it alone uses (non-blocking mode):
//   count_inbound_bytes(session.get());       // the keepalive learns that the server answered
//   KeepaliveClock keepalive(std::chrono::seconds{15});
//   Utf8Carry carry;
//   for (;;) {
//     for (auto& command : queue->take_all()) ...;
//     text = carry.feed(bytes_read);          // whole characters; U+FFFD for broken ones
//     if (auto lost = keepalive.tick(session.get())) ...;
//     wait_for_work(session, queue->wake_fd(), wants, keepalive.until_due());
//   }
//
// Nothing here sleeps for a fixed time: the worker waits in poll() on the SSH socket (in the
// directions libssh2 is blocked on) and on the queue's eventfd, until the next keepalive at most.
//
// LiveTable is the table of one kind of live session (keyed by the page's session id) together
// with the worker threads behind it: the commands find entries under its lock, the workers
// remove their own, and shut_down() ends every worker and joins it.
#pragma once

#include <libssh2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/guarded.h"
#include "core/result.h"
#include "ssh/libssh2_handles.h"
#include "ssh/session.h"

namespace qm {

// An eventfd that wakes a worker waiting in poll(). Signals sent before the wait are kept.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void signal() const;
  // Empties the counter, so the next poll() waits again.
  void clear() const;
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// Commands from many senders to one worker. Unbounded: the senders bound what they send.
template <class Command>
class CommandQueue {
 public:
  // False when the worker has stopped listening.
  bool push(Command command) {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return false;
      m_commands.push_back(std::move(command));
    }
    m_wakeup.signal();
    return true;
  }
  // Everything sent so far, without waiting.
  std::vector<Command> take_all() {
    m_wakeup.clear();
    std::lock_guard lock(m_mutex);
    std::vector<Command> taken(std::make_move_iterator(m_commands.begin()),
                               std::make_move_iterator(m_commands.end()));
    m_commands.clear();
    return taken;
  }
  // The worker ends: later pushes fail, and what waits is dropped.
  void close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_commands.clear();
  }
  // Wakes the worker without a command (for example when the page has caught up).
  void wake() const { m_wakeup.signal(); }
  int wake_fd() const { return m_wakeup.fd(); }

 private:
  std::mutex m_mutex;
  std::deque<Command> m_commands;
  bool m_closed = false;
  Wakeup m_wakeup;
};

// Decodes output read in pieces: a character split across two reads arrives whole, every
// invalid sequence becomes one U+FFFD.
class Utf8Carry {
 public:
  // The text of everything fed so far except an incomplete sequence at the very end.
  std::string feed(std::string_view bytes);
  // The rest at the end of the stream, broken sequences replaced.
  std::string finish();

 private:
  std::string m_carry;
};

// Installs a receive function on `session` that counts the bytes the server sends, for the
// keepalive of the calling thread, which must be the only one using the session from now on.
void count_inbound_bytes(LIBSSH2_SESSION* session);
// Bytes received so far on the sessions this thread counts.
std::uint64_t inbound_bytes();

// Keepalives: the first after `interval`; after a sent one, the next after the interval libssh2
// names (at least 1 second); when one fails, another try after 1 second (after 250 ms when
// libssh2 could not write it yet). A keepalive fails when it cannot be sent, or when the server
// has sent nothing since the previous one was sent (a connection that silently stopped
// forwarding still takes our writes); the third failure in a row ends the connection.
class KeepaliveClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailuresToGiveUp = 3;

  explicit KeepaliveClock(std::chrono::seconds interval);
  // Configures libssh2's keepalive (want-reply) on the session.
  void configure(LIBSSH2_SESSION* session) const;
  // Sends a keepalive when one is due; the error text once the connection counts as lost.
  [[nodiscard]] std::optional<std::string> tick(LIBSSH2_SESSION* session);
  // The worker stopped reading for a while (the page is behind): the server's answers wait
  // unread, so silence says nothing about the connection until reading resumes.
  void reading_paused() {
    m_unanswered_since.reset();
    m_failures = 0;
  }
  // How long until the next keepalive is due.
  std::chrono::milliseconds until_due() const;

 private:
  std::chrono::seconds m_interval;
  Clock::time_point m_due;
  int m_failures = 0;
  // Inbound byte count when the oldest unanswered keepalive went out.
  std::optional<std::uint64_t> m_unanswered_since;
};

// Whether a worker reads more output now. While the page is too far behind, the sink keeps one
// wake-up of the worker's and the worker does not ask again until that has been called: a worker
// that turns meanwhile (input, keepalives) must not pile up wake-ups for the page's thread.
class OutputGate {
 public:
  bool open(EventSink& events, const std::function<void()>& wake) {
    if (m_waiting->load()) return false;
    m_waiting->store(true);
    if (events.hold_back([waiting = m_waiting, wake] {
          waiting->store(false);
          wake();
        })) {
      return false;
    }
    m_waiting->store(false);
    return true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> m_waiting = std::make_shared<std::atomic<bool>>(false);
};

// What to wait for on the SSH socket: readable (output may come, or an unfinished write needs
// what the server sends), writable (a write would not take more). With either, also the
// directions libssh2 is blocked on. With Nothing (a worker held back by the page, with nothing to
// send) only the wake-up fd and the time limit: the socket stays readable with output the worker
// does not read yet, and waiting on it would turn the wait into a busy loop.
enum class WaitFor : unsigned { Nothing = 0, Socket = 1, Writable = 2 };
constexpr WaitFor operator|(WaitFor a, WaitFor b) {
  return static_cast<WaitFor>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(WaitFor set, WaitFor flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// Waits until the socket is ready as `socket` asks (see WaitFor), the wake-up fd is signalled, or
// `timeout` passes.
void wait_for_work(const SshSession& session, int wake_fd, WaitFor socket,
                   std::chrono::milliseconds timeout);

// A read or write that found nothing to do yet (the session is in non-blocking mode).
inline bool would_block(long long rc) {
  return rc == LIBSSH2_ERROR_EAGAIN || rc == LIBSSH2_ERROR_TIMEOUT;
}

// Reads what `channel` has waiting, in 16 KiB reads, until it has nothing more or `bytes` holds
// `limit` bytes (then the worker turns its loop once before reading on, so its queue and the
// keepalive are never starved by a flood).
struct ChannelRead {
  bool failed = false;  // an error other than would-block; libssh2's last error says which
  bool full = false;    // stopped at `limit`: more may wait
};
ChannelRead read_available(LIBSSH2_CHANNEL* channel, std::string& bytes, std::size_t limit);

// What starting a live session answers: the page's id for it and the server it runs on.
struct LiveSessionStarted {
  std::string session_id;
  std::string server_id;
};
Json to_json(const LiveSessionStarted& started);

// Sends `event` with {sessionId, data}; nothing when `text` is empty.
void emit_session_text(EventSink& events, std::string_view event, const std::string& session_id,
                       std::string text);

// Closes `channel` and waits for the server to close it too, each step `limit` at most; errors
// are ignored. Leaves the session in blocking mode with that limit, so that freeing the channel
// and the session (which libssh2 cannot do in non-blocking mode) is bounded too.
void close_channel(SshSession& session, LIBSSH2_CHANNEL* channel, std::chrono::milliseconds limit);

// The table of one kind of live session and its workers. `Entry` holds at least `server_id` and
// `queue` (a std::shared_ptr<CommandQueue<Command>>); `close` is the command that ends a worker.
template <class Entry, class Command>
class LiveTable {
 public:
  using Queue = CommandQueue<Command>;

  LiveTable(std::string poisoned_message, Command close)
      : m_table(std::move(poisoned_message)), m_close(std::move(close)) {}
  ~LiveTable() { shut_down(); }
  LiveTable(const LiveTable&) = delete;
  LiveTable& operator=(const LiveTable&) = delete;

  [[nodiscard]] Result<> insert(const std::string& id, Entry entry) {
    auto table = TRY(m_table.lock());
    table->insert_or_assign(id, std::move(entry));
    return {};
  }
  // A copy of the entry, or none when there is no such session.
  [[nodiscard]] Result<std::optional<Entry>> find(const std::string& id) {
    auto table = TRY(m_table.lock());
    const auto it = table->find(id);
    if (it == table->end()) return std::optional<Entry>();
    return std::optional<Entry>(it->second);
  }
  // Asks the session's worker to end; the entry stays until the worker removes it. Nothing for
  // an unknown id.
  [[nodiscard]] Result<> close(const std::string& id) {
    const auto entry = TRY(find(id));
    if (entry) static_cast<void>(entry->queue->push(m_close));
    return {};
  }
  // Takes every matching entry out of the table at once and asks its worker to end.
  [[nodiscard]] Result<> close_where(const std::function<bool(const Entry&)>& matches) {
    std::vector<std::shared_ptr<Queue>> closing;
    {
      auto table = TRY(m_table.lock());
      for (auto it = table->begin(); it != table->end();) {
        if (matches(it->second)) {
          closing.push_back(it->second.queue);
          it = table->erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& queue : closing) static_cast<void>(queue->push(m_close));
    return {};
  }
  [[nodiscard]] Result<> close_server(const std::string& server_id) {
    return close_where([&](const Entry& entry) { return entry.server_id == server_id; });
  }
  [[nodiscard]] Result<> close_all() {
    return close_where([](const Entry&) { return true; });
  }
  // Removes `id` if the entry still belongs to `queue` (a later session may reuse the id).
  void remove(const std::string& id, const Queue* queue) {
    auto table = m_table.lock();
    if (!table) return;
    const auto it = (*table)->find(id);
    if (it != (*table)->end() && it->second.queue.get() == queue) (*table)->erase(it);
  }
  [[nodiscard]] Result<std::size_t> count() {
    auto table = TRY(m_table.lock());
    return table->size();
  }

  // Runs `work` on a worker thread of its own; false (and nothing runs) once shut down. Joins
  // the workers that have ended first.
  template <class Work>
  [[nodiscard]] bool spawn(std::shared_ptr<Queue> queue, Work work) {
    reap();
    std::lock_guard lock(m_workers_mutex);
    if (m_shut_down) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back(Worker{done, std::move(queue), {}});
    m_workers.back().thread = std::jthread([done, work = std::move(work)]() mutable {
      work();
      done->store(true);
    });
    return true;
  }
  // Ends every worker and waits for it; later spawns fail.
  void shut_down() {
    std::list<Worker> workers;
    {
      std::lock_guard lock(m_workers_mutex);
      m_shut_down = true;
      workers.swap(m_workers);
    }
    // Told through their queues, not the table: a poisoned table must not keep one running.
    for (auto& worker : workers) static_cast<void>(worker.queue->push(m_close));
    workers.clear();  // joins each
  }

 private:
  using Table = std::map<std::string, Entry, std::less<>>;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<Queue> queue;
    std::jthread thread;  // last: joined first when a Worker goes
  };

  // Joins the workers that have ended (outside the lock; each has finished its work).
  void reap() {
    std::list<Worker> ended;
    std::lock_guard lock(m_workers_mutex);
    for (auto it = m_workers.begin(); it != m_workers.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), m_workers, it);
      it = next;
    }
  }

  Guarded<Table> m_table;
  Command m_close;
  std::mutex m_workers_mutex;
  std::list<Worker> m_workers;
  bool m_shut_down = false;
};

}  // namespace qm
