// Live log streams: the log viewer follows a source (the journal, a service, a container, a
// Compose project, a log file) over an SSH session of its own (never the cached one), with one
// worker thread that alone uses that session and pushes what arrives to the page.
//
//   auto started = TRY(streams.start(data, events, request, operation_id));  // a task
//   TRY(streams.close(session_id));          // on the dispatcher's thread: never waits
//
// The command line is the one get_logs builds for the same request (screens/logs.h), in its
// following form. Before it starts, a probe on the server tells whether the login user may read
// the source; when not, the command runs as root (the login user is root, passwordless sudo, or
// sudo with the stored sudo password, which travels only on the command's standard input).
//
// Output reaches the page as "log-stream-output" events {sessionId, data} (UTF-8 text, in
// order), and every started stream ends with exactly one "log-stream-closed" event whose data
// is the reason. The worker waits in poll() on its SSH socket and its stop queue's eventfd; it
// stops reading while the page is too far behind (EventSink::hold_back).
//
// On the server the command runs under a small watcher that ends it when the channel closes:
// a quiet `tail -F` or `journalctl --follow` would otherwise notice that nobody reads only at
// its next line, which may never come.
//
// Ending: close() asks the worker to stop; close_server() and close_all() also take the entries
// out of the table at once (disconnect, server invalidation, vault teardown). shut_down() (and
// the destructor) ends every stream and waits for its worker; the event sink must outlive it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "live/stream_pump.h"
#include "screens/logs.h"
#include "store/local_data.h"

namespace qm {

inline constexpr std::string_view kLogStreamLockPoisoned = "Log stream lock was poisoned";

struct LogStreamRequest {
  std::string session_id;
  std::string server_id;
  LogsRequest logs;
};
LogStreamRequest decode_log_stream_request(const Json& value);

struct LogStreamOptions {
  std::chrono::seconds keepalive_interval{15};
};

// How the live command reaches the source, learnt from the access probe.
enum class LogAccess { AsLoginUser, PasswordlessSudo, SudoPassword };

// The probe's command line for `access_test` (a command that fails when the source cannot be
// read), and what its output says; errors are the texts the page shows.
[[nodiscard]] std::string log_access_probe(std::string_view access_test);
struct LogAccessProbe {
  int access_status = 0;
  std::string user_id;
  bool passwordless_sudo = false;
};
[[nodiscard]] Result<LogAccessProbe> parse_log_access_probe(std::string_view output);

// The remote command line that runs `live` under the watcher, in the form `access` needs.
[[nodiscard]] std::string live_log_command_line(std::string_view live, LogAccess access);

namespace log_stream_command {
struct Stop {};
}  // namespace log_stream_command
using LogStreamQueue = CommandQueue<log_stream_command::Stop>;

class LogStreams {
 public:
  explicit LogStreams(LogStreamOptions options = {}) : m_options(options) {}
  ~LogStreams() { shut_down(); }
  LogStreams(const LogStreams&) = delete;
  LogStreams& operator=(const LogStreams&) = delete;

  // `start_log_stream`; runs as a task (it connects).
  [[nodiscard]] Result<LiveSessionStarted> start(LocalData& data, EventSink& events,
                                                 const LogStreamRequest& request,
                                                 const std::optional<std::string>& operation_id);
  // `close_log_stream`: null also for an unknown id; never waits.
  [[nodiscard]] Result<> close(const std::string& session_id) { return m_table.close(session_id); }
  // Takes every stream of `server_id` (or every stream) out of the table and stops it.
  [[nodiscard]] Result<> close_server(const std::string& server_id) {
    return m_table.close_server(server_id);
  }
  [[nodiscard]] Result<> close_all() { return m_table.close_all(); }
  // Ends every stream and waits for the workers; later starts fail.
  void shut_down() { m_table.shut_down(); }

  void set_options(LogStreamOptions options) { m_options = options; }
  [[nodiscard]] Result<std::size_t> count() { return m_table.count(); }

 private:
  struct Entry {
    std::string server_id;
    std::shared_ptr<LogStreamQueue> queue;
  };
  class Stream;

  void run_worker(std::unique_ptr<Stream> stream);

  LogStreamOptions m_options;
  LiveTable<Entry, log_stream_command::Stop> m_table{std::string(kLogStreamLockPoisoned),
                                                     log_stream_command::Stop{}};
};

}  // namespace qm
