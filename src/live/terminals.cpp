/*
 * Opens an SSH channel with a pseudo-terminal on the calling thread, then hands channel and
 * session to a worker that loops without blocking until the shell, the command or the connection
 * ends. start() puts the entry in the table before it spawns the worker. After that, callers reach
 * the worker through the entry's queue and its byte counter, which input() raises and the worker
 * lowers as the channel accepts bytes. Each turn of the loop drains commands, sends a pending
 * resize, writes input, reads output and ticks the keepalive, and it waits only when no more work
 * is known.
 */
#include "live/terminals.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "core/decode.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "ssh/operations.h"
#include "ssh/session.h"
#include "store/servers.h"

namespace qm {
namespace {

constexpr std::string_view kTerminalType = "xterm-256color";
// Smaller sizes, including a 0 from the page, are raised to these floors at start and again on
// each resize.
constexpr std::uint32_t kMinColumns = 20;
constexpr std::uint32_t kMinRows = 5;
// Output read in one pass before it goes out as one event; then the loop turns again, so the
// queue and the keepalive are never starved by a flood.
constexpr std::size_t kReadPerPass = 256 * 1024;
// The long limit applies when the loop ended without an error; the short one applies after an
// error or an abandoned start.
constexpr std::chrono::milliseconds kCloseLimit{3000};
constexpr std::chrono::milliseconds kCloseLimitWhenLost{250};

std::uint32_t decode_u32(const Json& value) {
  return static_cast<std::uint32_t>(decode_unsigned(value, UINT32_MAX, "u32"));
}

}  // namespace

TerminalRequest decode_terminal_request(const Json& value) {
  expect_object(value, "struct TerminalRequest");
  TerminalRequest request;
  request.session_id = decode_string(required_field(value, "sessionId"));
  request.server_id = decode_string(required_field(value, "serverId"));
  request.cols = decode_u32(required_field(value, "cols"));
  request.rows = decode_u32(required_field(value, "rows"));
  if (const Json* command = optional_field(value, "command")) {
    request.command = decode_string(*command);
  }
  return request;
}

TerminalResize decode_terminal_resize(const Json& value) {
  expect_object(value, "struct TerminalResize");
  TerminalResize request;
  request.session_id = decode_string(required_field(value, "sessionId"));
  request.cols = decode_u32(required_field(value, "cols"));
  request.rows = decode_u32(required_field(value, "rows"));
  return request;
}

// What one worker owns. The channel is declared after the SSH session, so it goes first.
class Terminals::Session {
 public:
  Session(std::string id, std::string server_id, bool runs_command, SshSession ssh)
      : id(std::move(id)),
        server_id(std::move(server_id)),
        runs_command(runs_command),
        ssh(std::move(ssh)) {}

  std::string id;
  std::string server_id;
  bool runs_command;
  EventSink* events = nullptr;
  std::shared_ptr<TerminalQueue> queue;
  // Shared with the table entry, so input() can count bytes while the worker subtracts them.
  std::shared_ptr<std::atomic<std::size_t>> queued_input;
  std::chrono::seconds keepalive_interval{15};
  SshSession ssh;
  ChannelHandle channel;
};

Result<LiveSessionStarted> Terminals::start(LocalData& data, EventSink& events,
                                            const TerminalRequest& request,
                                            const std::optional<std::string>& operation_id) {
  if (!is_uuid(request.session_id)) return fail("Invalid terminal session identifier");
  auto queue = std::make_shared<TerminalQueue>();
  auto queued_input = std::make_shared<std::atomic<std::size_t>>(0);
  const auto profile = TRY(load_profile(data.db, request.server_id));
  OperationRegistration operation(operation_id);
  const auto& token = operation.token();

  auto ssh = TRY(establish_session(profile, session_sources(data), token));
  LIBSSH2_SESSION* raw = ssh.get();
  // Declared after the SSH session, so an early return below frees the channel while its session
  // still exists.
  ChannelHandle channel(libssh2_channel_open_session(raw));
  if (!channel) return fail(fmt::format("Could not open SSH terminal channel: {}", ssh_error(raw)));
  TRY(check_cancelled(token));
  const auto cols = std::max(request.cols, kMinColumns);
  const auto rows = std::max(request.rows, kMinRows);
  // The terminal has to be requested before the shell or command starts, because the server
  // attaches it to the process at that point.
  if (libssh2_channel_request_pty_ex(channel.get(), kTerminalType.data(),
                                     static_cast<unsigned>(kTerminalType.size()), nullptr, 0,
                                     static_cast<int>(cols), static_cast<int>(rows), 0, 0) != 0) {
    return fail(fmt::format("Could not allocate a remote terminal: {}", ssh_error(raw)));
  }
  // A command of blanks alone counts as none and opens a shell; any other command is sent
  // untrimmed.
  const bool runs_command = request.command && !trim(*request.command).empty();
  if (runs_command) {
    if (libssh2_channel_exec(channel.get(), request.command->c_str()) != 0) {
      return fail(fmt::format("Could not start the remote command: {}", ssh_error(raw)));
    }
  } else if (libssh2_channel_shell(channel.get()) != 0) {
    return fail(fmt::format("Could not start the remote shell: {}", ssh_error(raw)));
  }
  // Merges stderr into the main stream, so the worker's single read gets both in the order they
  // arrived.
  if (libssh2_channel_handle_extended_data2(channel.get(), LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE) !=
      0) {
    return fail(fmt::format("Could not prepare terminal output: {}", ssh_error(raw)));
  }
  const KeepaliveClock keepalive(m_options.keepalive_interval);
  keepalive.configure(raw);
  // Switched only now: the setup calls above treat every nonzero result as a failure, and in
  // non-blocking mode they could return "try again" instead.
  libssh2_session_set_blocking(raw, 0);

  auto session = std::make_unique<Session>(request.session_id, request.server_id, runs_command,
                                           std::move(ssh));
  session->events = &events;
  session->queue = queue;
  session->queued_input = queued_input;
  session->keepalive_interval = m_options.keepalive_interval;
  session->channel = std::move(channel);

  TRY(m_table.insert(request.session_id, Entry{request.server_id, queue, queued_input}));
  // Usable only while this function still owns the session, that is, before the lambda below takes
  // it.
  auto abandon = [&](std::string_view error) -> Result<LiveSessionStarted> {
    m_table.remove(request.session_id, queue.get());
    close_channel(session->ssh, session->channel.get(), kCloseLimitWhenLost);
    return fail(std::string(error));
  };
  if (is_cancelled(token)) return abandon(kOperationCancelled);

  // A table that is shutting down refuses the worker and frees the session with it.
  if (!m_table.spawn(queue, [this, session = std::move(session)]() mutable {
        run_worker(std::move(session));
      })) {
    // The session was moved into the refused worker, so abandon() can't be used here; only the
    // table entry is left to undo.
    m_table.remove(request.session_id, queue.get());
    return fail(std::string(kOperationCancelled));
  }
  return LiveSessionStarted{request.session_id, request.server_id};
}

// Every way out of the loop leads to the same ending, where stop_error tells a lost connection
// from a normal end. A close command or the end of the channel leaves it unset.
void Terminals::run_worker(std::unique_ptr<Session> session) {
  Session& s = *session;
  LIBSSH2_SESSION* raw = s.ssh.get();
  LIBSSH2_CHANNEL* channel = s.channel.get();
  count_inbound_bytes(raw);
  KeepaliveClock keepalive(s.keepalive_interval);
  // Lives across passes because one character can be split between two reads, such as C3 at the
  // end of one and A9 at the start of the next.
  Utf8Carry carry;
  std::deque<std::string> pending_input;
  // Bytes of the front item already sent. If 4 of 10 bytes are accepted, this is 4 and the next
  // write offers the remaining 6.
  std::size_t written_of_front = 0;
  std::optional<terminal_command::Resize> pending_resize;
  std::optional<std::string> stop_error;
  bool blocked_on_write = false;
  // Why the last write stopped short: the server's window was used up (room comes back with a
  // window adjust, which any later read may take in), or the socket would not take more.
  bool window_full = false;
  bool socket_full = false;
  std::string bytes;
  OutputGate gate;

  auto emit_output = [&](std::string text) {
    emit_session_text(*s.events, "terminal-output", s.id, std::move(text));
  };

  for (;;) {
    bool closing = false;
    for (auto& command : s.queue->take_all()) {
      if (auto* input = std::get_if<terminal_command::Input>(&command)) {
        // An empty item must stay out: writing it would return 0, which the write loop takes for a
        // used-up window.
        if (!input->bytes.empty()) pending_input.push_back(std::move(input->bytes));
      } else if (auto* resize = std::get_if<terminal_command::Resize>(&command)) {
        // Only the newest size is kept, so a burst of resizes costs one request.
        pending_resize = terminal_command::Resize{std::max(resize->cols, kMinColumns),
                                                  std::max(resize->rows, kMinRows)};
      } else {
        closing = true;
      }
    }
    // Leaves before any writing, so input taken in the same batch as the close is not sent.
    if (closing) break;

    bool again = false;  // more work waits: turn again without waiting
    // A write that would have blocked may have left part of a packet with libssh2, which expects
    // that write to be finished first, so the resize is held back.
    if (pending_resize && !blocked_on_write) {
      const int rc = libssh2_channel_request_pty_size(
          channel, static_cast<int>(pending_resize->cols), static_cast<int>(pending_resize->rows));
      if (rc < 0 && !would_block(rc)) {
        stop_error = fmt::format("Terminal connection lost while resizing: {}", ssh_error(raw));
        break;
      }
      if (rc == 0) pending_resize.reset();
    }

    blocked_on_write = window_full = socket_full = false;
    while (!pending_input.empty()) {
      const std::string& front = pending_input.front();
      const auto rc = libssh2_channel_write(channel, front.data() + written_of_front,
                                            front.size() - written_of_front);
      if (rc == 0 || would_block(rc)) {
        blocked_on_write = true;
        window_full = rc == 0;
        // Noted now: the reads below may leave libssh2 remembering only the inbound direction.
        socket_full = rc != 0 &&
                      (libssh2_session_block_directions(raw) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
        break;
      }
      if (rc < 0) {
        stop_error =
            fmt::format("Terminal connection lost while sending input: {}", ssh_error(raw));
        break;
      }
      written_of_front += static_cast<std::size_t>(rc);
      // Lowered by what the channel accepted, so input() regains room even while a large item is
      // only partly sent.
      s.queued_input->fetch_sub(static_cast<std::size_t>(rc));
      if (written_of_front == front.size()) {
        pending_input.pop_front();
        written_of_front = 0;
      }
    }
    if (stop_error) break;

    // While the page is far behind, leave the output on the server: the SSH window holds it back.
    const bool reading = gate.open(*s.events, [queue = s.queue] { queue->wake(); });
    bool read_failed = false;
    bytes.clear();
    if (reading) {
      const auto read = read_available(channel, bytes, kReadPerPass);
      if (read.failed) {
        stop_error =
            fmt::format("Terminal connection lost while reading output: {}", ssh_error(raw));
        // The loop ends only after the output below is emitted, so bytes read before the failure
        // still reach the page.
        read_failed = true;
      }
      again = read.full;
    } else {
      keepalive.reading_paused();
    }
    emit_output(carry.feed(bytes));

    if (auto lost = keepalive.tick(raw)) {
      stop_error = fmt::format("SSH connection lost: {}", *lost);
      break;
    }
    // libssh2 reports the end only once the channel's received data has been read, so output left
    // over from a full or paused pass is not cut off.
    if (read_failed || libssh2_channel_eof(channel)) break;
    // The reads above may have taken in the window adjust the input waits for; the server may
    // send nothing more until it has that input, so waiting for the socket would stall the input
    // until the next keepalive.
    if (window_full && libssh2_channel_window_write(channel) > 0) again = true;
    if (!again) {
      // An unfinished write or resize takes in what the server sends (a window adjust, a key
      // exchange).
      auto wants =
          reading || blocked_on_write || pending_resize ? WaitFor::Socket : WaitFor::Nothing;
      // Asked for only when the socket refused data. A socket is writable most of the time, so
      // waiting for that without need would return at once and spin.
      if (socket_full) wants = wants | WaitFor::Writable;
      wait_for_work(s.ssh, s.queue->wake_fd(), wants, keepalive.until_due());
    }
  }

  // Flushes what is left of a character whose remaining bytes never came.
  emit_output(carry.finish());
  close_channel(s.ssh, channel, stop_error ? kCloseLimitWhenLost : kCloseLimit);
  std::string reason;
  if (stop_error) {
    reason = *stop_error;
  } else if (s.runs_command) {
    const int status = libssh2_channel_get_exit_status(channel);
    reason = status != 0 ? fmt::format("Remote command exited with status {}", status)
                         : std::string("Remote command finished");
  } else {
    reason = "Remote shell exited";
  }
  // Closed first, so a caller that already holds the entry gets a failed push. The entry then goes
  // before the event is sent, so a page reacting to "terminal-closed" no longer finds this
  // session.
  s.queue->close();
  m_table.remove(s.id, s.queue.get());
  emit_session_text(*s.events, "terminal-closed", s.id, std::move(reason));
  // The channel goes before its session, and the session (with any bastion relay) with it.
  session.reset();
}

Result<Terminals::Entry> Terminals::find(const std::string& session_id) {
  // The entry's shared pointers keep queue and counter alive for the caller even if the worker
  // removes the entry meanwhile.
  auto entry = TRY(m_table.find(session_id));
  if (!entry) return fail(std::string(kTerminalGone));
  return std::move(*entry);
}

// Reserves room in the counter before pushing. If the bytes were counted afterwards, the worker
// could subtract them first and wrap the unsigned counter.
Result<> Terminals::input(const std::string& session_id, const std::string& data) {
  const auto entry = TRY(find(session_id));
  const std::size_t length = data.size();
  auto& queued = *entry.queued_input;
  std::size_t current = queued.load();
  do {
    // The subtraction can't wrap, since the counter never passes the limit. With 1,048,000 bytes
    // queued, 576 more fit and 600 are refused whole.
    if (length > kTerminalInputLimit - current) return fail(std::string(kTerminalInputFull));
  } while (!queued.compare_exchange_weak(current, current + length));
  if (!entry.queue->push(terminal_command::Input{data})) {
    // The worker will never see these bytes, so their reservation is given back here.
    queued.fetch_sub(length);
    return fail(std::string(kTerminalGone));
  }
  return {};
}

Result<> Terminals::resize(const TerminalResize& request) {
  const auto entry = TRY(find(request.session_id));
  if (!entry.queue->push(terminal_command::Resize{request.cols, request.rows})) {
    return fail(std::string(kTerminalGone));
  }
  return {};
}

Result<std::size_t> Terminals::queued_input(const std::string& session_id) {
  const auto entry = TRY(find(session_id));
  return entry.queued_input->load();
}

}  // namespace qm
