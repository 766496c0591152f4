#include "live/log_streams.h"

#include <fmt/format.h>

#include <utility>

#include "core/decode.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/script_output.h"
#include "core/secret.h"
#include "core/text.h"
#include "screens/compose.h"
#include "ssh/connections.h"
#include "ssh/failure_text.h"
#include "ssh/operations.h"
#include "ssh/privileged.h"
#include "ssh/server_call.h"
#include "ssh/session.h"
#include "ssh/shell_quote.h"
#include "store/servers.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccessStatusMarker = "__QUILLMERE_LOG_ACCESS_STATUS__";
constexpr std::string_view kUidMarker = "__QUILLMERE_LOG_UID__";
constexpr std::string_view kPasswordlessSudoMarker = "__QUILLMERE_LOG_PASSWORDLESS_SUDO__";
constexpr std::string_view kInvalidProbe = "The server returned an invalid live-log access probe";
constexpr std::string_view kNeedsSudo =
    "Live logs need sudo. Add a sudo password to the server connection first.";
constexpr std::string_view kStopped = "Live log stream stopped";

// Output read in one pass before it goes out as one event.
constexpr std::size_t kReadPerPass = 256 * 1024;
constexpr std::chrono::milliseconds kCloseLimit{3000};
constexpr std::chrono::milliseconds kCloseLimitWhenLost{250};
constexpr auto kSudoCheckTimeout = 35s;

// A command that fails when the login user cannot read the plan's source.
std::string access_test(const LogPlan& plan, const LogTools& tools) {
  switch (plan.source) {
    case LogSource::System:
      return "journalctl -n 1 --no-pager >/dev/null";
    case LogSource::Container:
      return fmt::format("{} inspect {} >/dev/null", tools.runtime, shell_quote(plan.container));
    case LogSource::Compose:
      return compose_command_line(plan.compose_path, "ps") + " >/dev/null";
    case LogSource::File: {
      const std::string path = shell_quote(plan.file_path);
      const std::string test = fmt::format(
          "if [ ! -e {0} ] || [ -r {0} ]; then exit 0; else echo 'Permission denied' >&2; exit 1; "
          "fi",
          path);
      if (plan.container.empty()) return test;
      return fmt::format("{} exec {} {} -c {}", tools.runtime, shell_quote(plan.container),
                         shell_quote(tools.container_shell), shell_quote(test));
    }
  }
  return "false";
}

// The value after the tab on the line that begins with `marker`.
std::optional<std::string_view> marker_value(std::string_view output, std::string_view marker) {
  for (const auto line : split_lines(output)) {
    const auto fields = split_fields(line);
    if (fields.size() >= 2 && fields[0] == marker) return fields[1];
  }
  return std::nullopt;
}

// What the probe printed besides its marker lines, for the failure text.
std::string without_markers(std::string_view output) {
  std::string rest;
  for (const auto line : split_lines(output)) {
    if (line.starts_with("__QUILLMERE_LOG_")) continue;
    rest.append(line).append("\n");
  }
  return rest;
}

// Checks the stored sudo password with sudo itself, so a wrong one fails the start with a clear
// sentence instead of a stream that waits for a second try.
Result<> check_sudo_password(ServerCall& call, const std::string& password) {
  std::string input;
  input.reserve(password.size() + 1);
  input.append(password).append("\n");
  auto output = call.exec("LC_ALL=C sudo -S -k -p '' -v",
                          {.input = input, .idle_timeout = kSudoCheckTimeout});
  wipe(input);
  const auto checked = TRY(std::move(output));
  if (checked.exit_status == 0) return {};
  if (is_sudo_rejection(checked)) return fail(std::string(kSudoPasswordRejected));
  return fail(failure_text(checked));
}

// How the live command gets at the source; the stored sudo password when it needs one.
struct Access {
  LogAccess way = LogAccess::AsLoginUser;
  std::string sudo_password;
};

Result<Access> find_access(ServerCall& call, const std::string& probe_line) {
  const auto output = TRY(call.run(probe_line));
  const auto probe = TRY(parse_log_access_probe(output.stdout_text));
  if (probe.access_status == 0) return Access{};
  if (!is_permission_error(output)) {
    const CommandOutput failure{without_markers(output.stdout_text), output.stderr_text,
                                probe.access_status};
    return fail(failure_text(failure));
  }
  if (probe.user_id == "0") return Access{};
  if (probe.passwordless_sudo) return Access{LogAccess::PasswordlessSudo, {}};
  auto password = TRY(call.sudo_password());
  if (!password || password->empty()) {
    if (password) wipe(*password);
    return fail(std::string(kNeedsSudo));
  }
  Access access{LogAccess::SudoPassword, std::move(*password)};
  if (auto checked = check_sudo_password(call, access.sudo_password); !checked) {
    wipe(access.sudo_password);
    return fail(checked.error());
  }
  return access;
}

}  // namespace

LogStreamRequest decode_log_stream_request(const Json& value) {
  expect_object(value, "struct LogStreamRequest");
  LogStreamRequest request;
  request.session_id = decode_string(required_field(value, "sessionId"));
  request.server_id = decode_string(required_field(value, "serverId"));
  request.logs = decode_logs_request(required_field(value, "logs"));
  return request;
}

std::string log_access_probe(std::string_view access_test) {
  return fmt::format(
      "( {0} ); access_status=$?; printf '\\n{1}\\t%s\\n' \"$access_status\"; "
      "printf '{2}\\t%s\\n' \"$(id -u 2>/dev/null)\"; "
      "if sudo -n true >/dev/null 2>&1; then printf '{3}\\ttrue\\n'; "
      "else printf '{3}\\tfalse\\n'; fi",
      access_test, kAccessStatusMarker, kUidMarker, kPasswordlessSudoMarker);
}

Result<LogAccessProbe> parse_log_access_probe(std::string_view output) {
  const auto status = marker_value(output, kAccessStatusMarker);
  if (!status) return fail(std::string(kInvalidProbe));
  // An optional sign, then decimal digits.
  std::string_view digits = *status;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return fail(std::string(kInvalidProbe));
  }
  const auto number = parse_number<int>(digits);
  if (!number) return fail(std::string(kInvalidProbe));
  LogAccessProbe probe;
  probe.access_status = *number;
  probe.user_id = std::string(marker_value(output, kUidMarker).value_or(""));
  probe.passwordless_sudo = marker_value(output, kPasswordlessSudoMarker) == "true";
  return probe;
}

std::string live_log_command_line(std::string_view live, LogAccess access) {
  // The command runs in the background; the watcher reads the channel's standard input, which
  // ends when the channel closes, and then ends everything this channel started (sshd gives
  // each command a process group of its own). Background jobs read /dev/null, so the watcher
  // reads a copy of standard input on descriptor 3. The watcher writes nowhere: it must not
  // keep the channel's output open after the command has ended by itself.
  const std::string watched = fmt::format(
      "exec 3<&0\n"
      "{{ cat <&3 >/dev/null 2>&1; kill -TERM 0 2>/dev/null; }} </dev/null >/dev/null 2>&1 &\n"
      "{{ {}\n"
      "}} 3<&- &\n"
      "wait $!",
      live);
  const std::string quoted = shell_quote(watched);
  switch (access) {
    case LogAccess::AsLoginUser:
      return "sh -c " + quoted;
    case LogAccess::PasswordlessSudo:
      return "sudo -n sh -c " + quoted;
    case LogAccess::SudoPassword:
      // The password is the first line of standard input; what follows stays open for the
      // watcher.
      return "LC_ALL=C sudo -S -k -p '' sh -c " + quoted;
  }
  return "sh -c " + quoted;
}

// What one worker owns. The channel is declared after the SSH session, so it goes first.
class LogStreams::Stream {
 public:
  Stream(std::string id, SshSession ssh) : id(std::move(id)), ssh(std::move(ssh)) {}

  std::string id;
  EventSink* events = nullptr;
  std::shared_ptr<LogStreamQueue> queue;
  std::chrono::seconds keepalive_interval{15};
  SshSession ssh;
  ChannelHandle channel;
};

Result<LiveSessionStarted> LogStreams::start(LocalData& data, EventSink& events,
                                             const LogStreamRequest& request,
                                             const std::optional<std::string>& operation_id) {
  if (!is_uuid(request.session_id)) return fail("Invalid log stream identifier");
  // Everything the page sent is checked before connecting.
  const auto plan = TRY(check_logs_request(request.logs));
  const auto profile = TRY(load_profile(data.db, request.server_id));
  OperationRegistration operation(operation_id);
  const auto& token = operation.token();

  // A connection record of its own around the dedicated session: nothing learnt here reaches
  // the cache, and nothing cached is trusted for it.
  Connection connection(TRY(establish_session(profile, session_sources(data), token)));
  ServerCall call(connection, profile, token, vault_sudo_password(data.vault));
  const auto tools = TRY(find_log_tools(call, plan));
  const auto live = TRY(log_command_line(plan, true, tools));
  auto access = TRY(find_access(call, log_access_probe(access_test(plan, tools))));
  struct WipeOnExit {
    std::string& secret;
    ~WipeOnExit() { wipe(secret); }
  } wipe_password{access.sudo_password};

  auto ssh = std::move(connection.session);
  LIBSSH2_SESSION* raw = ssh.get();
  ChannelHandle channel(libssh2_channel_open_session(raw));
  if (!channel) return fail(fmt::format("Could not open SSH terminal channel: {}", ssh_error(raw)));
  const std::string line = live_log_command_line(live, access.way);
  if (libssh2_channel_exec(channel.get(), line.c_str()) != 0) {
    return fail(fmt::format("Could not start live logs: {}", ssh_error(raw)));
  }
  if (access.way == LogAccess::SudoPassword) {
    std::string input;
    input.reserve(access.sudo_password.size() + 1);
    input.append(access.sudo_password).append("\n");
    std::size_t sent = 0;
    while (sent < input.size()) {
      const auto rc =
          libssh2_channel_write(channel.get(), input.data() + sent, input.size() - sent);
      if (rc < 0) {
        wipe(input);
        return fail(
            fmt::format("Could not send the sudo password for live logs: {}", ssh_error(raw)));
      }
      sent += static_cast<std::size_t>(rc);
    }
    wipe(input);
    // No end-of-file here: the watcher on the server ends the command when standard input ends.
  }
  if (libssh2_channel_handle_extended_data2(channel.get(), LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE) !=
      0) {
    return fail(fmt::format("Could not prepare live log output: {}", ssh_error(raw)));
  }
  const KeepaliveClock keepalive(m_options.keepalive_interval);
  keepalive.configure(raw);
  libssh2_session_set_blocking(raw, 0);

  auto queue = std::make_shared<LogStreamQueue>();
  auto stream = std::make_unique<Stream>(request.session_id, std::move(ssh));
  stream->events = &events;
  stream->queue = queue;
  stream->keepalive_interval = m_options.keepalive_interval;
  stream->channel = std::move(channel);
  auto abandon = [&](std::string_view error) -> Result<LiveSessionStarted> {
    close_channel(stream->ssh, stream->channel.get(), kCloseLimitWhenLost);
    return fail(std::string(error));
  };
  if (is_cancelled(token)) return abandon(kOperationCancelled);

  if (auto inserted = m_table.insert(request.session_id, Entry{request.server_id, queue});
      !inserted) {
    return abandon(inserted.error());
  }
  // A table that is shutting down refuses the worker and frees the stream with it.
  if (!m_table.spawn(
          queue, [this, stream = std::move(stream)]() mutable { run_worker(std::move(stream)); })) {
    m_table.remove(request.session_id, queue.get());
    return fail(std::string(kOperationCancelled));
  }
  return LiveSessionStarted{request.session_id, request.server_id};
}

void LogStreams::run_worker(std::unique_ptr<Stream> stream) {
  Stream& s = *stream;
  LIBSSH2_SESSION* raw = s.ssh.get();
  LIBSSH2_CHANNEL* channel = s.channel.get();
  count_inbound_bytes(raw);
  KeepaliveClock keepalive(s.keepalive_interval);
  Utf8Carry carry;
  std::optional<std::string> stop_error;
  bool stopped = false;
  std::string bytes;
  OutputGate gate;

  auto emit_output = [&](std::string text) {
    emit_session_text(*s.events, "log-stream-output", s.id, std::move(text));
  };

  for (;;) {
    if (!s.queue->take_all().empty()) {
      stopped = true;
      break;
    }
    // While the page is far behind, leave the output on the server: the SSH window holds it back.
    const bool reading = gate.open(*s.events, [queue = s.queue] { queue->wake(); });
    bool read_failed = false;
    bool again = false;  // more output waits: turn again without waiting
    bytes.clear();
    if (reading) {
      const auto read = read_available(channel, bytes, kReadPerPass);
      if (read.failed) {
        stop_error = fmt::format("Live log connection lost: {}", ssh_error(raw));
        read_failed = true;
      }
      again = read.full;
    } else {
      keepalive.reading_paused();
    }
    emit_output(carry.feed(bytes));
    if (read_failed || libssh2_channel_eof(channel)) break;

    if (auto lost = keepalive.tick(raw)) {
      stop_error = fmt::format("Live log connection lost: {}", *lost);
      break;
    }
    if (!again) {
      wait_for_work(s.ssh, s.queue->wake_fd(), reading ? WaitFor::Socket : WaitFor::Nothing,
                    keepalive.until_due());
    }
  }

  emit_output(carry.finish());
  close_channel(s.ssh, channel, stop_error ? kCloseLimitWhenLost : kCloseLimit);
  std::string reason;
  if (stop_error) {
    reason = *stop_error;
  } else if (stopped) {
    // The close ended the command; how it ended says nothing.
    reason = kStopped;
  } else {
    const int status = libssh2_channel_get_exit_status(channel);
    reason = status != 0 ? fmt::format("Live log command exited with status {}", status)
                         : std::string(kStopped);
  }
  s.queue->close();
  m_table.remove(s.id, s.queue.get());
  emit_session_text(*s.events, "log-stream-closed", s.id, std::move(reason));
  // The channel goes before its session, and the session (with any bastion relay) with it.
  stream.reset();
}

}  // namespace qm
