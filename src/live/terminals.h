// Interactive terminals: each terminal tab of the page is one session here, with an SSH session
// of its own (never the cached one), a shell or a given command on a pseudo-terminal of type
// "xterm-256color", and one worker thread that alone uses that SSH session.
//
//   auto started = TRY(terminals.start(data, events, request, operation_id));  // a task
//   TRY(terminals.input(session_id, "ls\r"));    // on the dispatcher's thread: never waits
//   TRY(terminals.resize({session_id, 120, 40}));
//   TRY(terminals.close(session_id));            // null also for unknown ids
//
// Output reaches the page as "terminal-output" events {sessionId, data} (UTF-8 text, in order),
// and every started session ends with exactly one "terminal-closed" event whose data is the
// reason. input/resize/close only touch the table (briefly, under its lock), the session's
// command queue and its counter of unsent input (at most 1 MiB), so a slow server never delays
// a keystroke. The worker waits in poll() on its SSH socket and its queue's eventfd; it stops
// reading while the page is too far behind (EventSink::hold_back), so a flood of output never
// grows memory without bound.
//
// Ending: close() asks the worker to end; close_server() and close_all() also take the entries
// out of the table at once (disconnect, server invalidation, vault teardown). The worker closes
// the channel, removes its entry, sends "terminal-closed" and frees its SSH session. shut_down()
// (and the destructor) ends every session and waits for its worker, so nothing outlives the
// table; the event sink must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/events.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "live/stream_pump.h"
#include "store/local_data.h"

namespace qm {

inline constexpr std::size_t kTerminalInputLimit = 1'048'576;
inline constexpr std::string_view kTerminalLockPoisoned = "Terminal session lock was poisoned";
inline constexpr std::string_view kTerminalGone = "That terminal session is no longer connected";
inline constexpr std::string_view kTerminalInputFull =
    "Terminal input queue is full; wait for the remote host to catch up";

struct TerminalRequest {
  std::string session_id;
  std::string server_id;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::optional<std::string> command;
};
TerminalRequest decode_terminal_request(const Json& value);

struct TerminalResize {
  std::string session_id;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
TerminalResize decode_terminal_resize(const Json& value);

struct TerminalOptions {
  std::chrono::seconds keepalive_interval{15};
};

namespace terminal_command {
struct Input {
  std::string bytes;
};
struct Resize {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
struct Close {};
}  // namespace terminal_command
using TerminalCommand =
    std::variant<terminal_command::Input, terminal_command::Resize, terminal_command::Close>;
using TerminalQueue = CommandQueue<TerminalCommand>;

class Terminals {
 public:
  explicit Terminals(TerminalOptions options = {}) : m_options(options) {}
  ~Terminals() { shut_down(); }
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // `start_terminal`; runs as a task (it connects).
  [[nodiscard]] Result<LiveSessionStarted> start(LocalData& data, EventSink& events,
                                                 const TerminalRequest& request,
                                                 const std::optional<std::string>& operation_id);
  // `terminal_input`, `terminal_resize`, `close_terminal`: never wait on the network.
  [[nodiscard]] Result<> input(const std::string& session_id, const std::string& data);
  [[nodiscard]] Result<> resize(const TerminalResize& request);
  [[nodiscard]] Result<> close(const std::string& session_id) { return m_table.close(session_id); }
  // Takes every session of `server_id` (or every session) out of the table and closes it.
  [[nodiscard]] Result<> close_server(const std::string& server_id) {
    return m_table.close_server(server_id);
  }
  [[nodiscard]] Result<> close_all() { return m_table.close_all(); }
  // Ends every session and waits for the workers; later starts fail.
  void shut_down() { m_table.shut_down(); }

  void set_options(TerminalOptions options) { m_options = options; }
  // Sessions in the table, and a session's input not yet written to its channel.
  [[nodiscard]] Result<std::size_t> count() { return m_table.count(); }
  [[nodiscard]] Result<std::size_t> queued_input(const std::string& session_id);

 private:
  struct Entry {
    std::string server_id;
    std::shared_ptr<TerminalQueue> queue;
    std::shared_ptr<std::atomic<std::size_t>> queued_input;
  };
  class Session;

  [[nodiscard]] Result<Entry> find(const std::string& session_id);
  void run_worker(std::unique_ptr<Session> session);

  TerminalOptions m_options;
  LiveTable<Entry, TerminalCommand> m_table{std::string(kTerminalLockPoisoned),
                                            terminal_command::Close{}};
};

}  // namespace qm
