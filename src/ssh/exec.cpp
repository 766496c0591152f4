#include "ssh/exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "core/text.h"
#include "ssh/failure_text.h"
#include "ssh/libssh2_handles.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 32'768;
constexpr auto kPollInterval = 25ms;
constexpr auto kAbandonSendLimit = 1s;

// The output loop polls; everything else in exec runs blocking, and so does whoever uses the
// session next, whichever way the loop ends.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(LIBSSH2_SESSION* session) : m_session(session) {
    libssh2_session_set_blocking(m_session, 0);
  }
  ~NonBlockingScope() { restore(); }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

  void restore() {
    if (std::exchange(m_active, false)) libssh2_session_set_blocking(m_session, 1);
  }

 private:
  LIBSSH2_SESSION* m_session;
  bool m_active = true;
};

// The channel of one command. A command that ends early (cancelled, timed out, failed) is
// abandoned: OpenSSH answers a channel close only once the remote process has exited, which may
// be never, so the close is sent without waiting for that answer. libssh2 keeps the half-closed
// channel and finishes it when the session ends.
class CommandChannel {
 public:
  CommandChannel(SshSession& session, LIBSSH2_CHANNEL* channel)
      : m_session(session), m_channel(channel) {}
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;
  ~CommandChannel() {
    if (!m_channel) return;
    LIBSSH2_SESSION* session = m_session.get();
    if (m_finished) {
      libssh2_channel_free(m_channel);
      return;
    }
    libssh2_session_set_blocking(session, 0);
    // Only a close still on its way out is worth a short wait: a packet left half-sent would
    // garble the next one the session sends.
    const auto deadline = std::chrono::steady_clock::now() + kAbandonSendLimit;
    while (libssh2_channel_free(m_channel) == LIBSSH2_ERROR_EAGAIN &&
           (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) &&
           std::chrono::steady_clock::now() < deadline) {
      m_session.wait(kPollInterval);
    }
    libssh2_session_set_blocking(session, 1);
  }

  LIBSSH2_CHANNEL* get() const { return m_channel; }
  explicit operator bool() const { return m_channel != nullptr; }
  // The command ran to its end; the channel is closed on both sides.
  void finished() { m_finished = true; }

 private:
  SshSession& m_session;
  LIBSSH2_CHANNEL* m_channel;
  bool m_finished = false;
};

Result<> write_input(SshSession& session, const CancelToken& token, LIBSSH2_CHANNEL* channel,
                     std::string_view input) {
  std::size_t written = 0;
  while (written < input.size()) {
    TRY(check_cancelled(token));
    const auto sent =
        libssh2_channel_write(channel, input.data() + written, input.size() - written);
    if (sent == LIBSSH2_ERROR_EAGAIN) {
      session.wait(kPollInterval);
      continue;
    }
    if (sent < 0) {
      return fail(fmt::format("Could not send command input: {}", ssh_error(session.get())));
    }
    written += static_cast<std::size_t>(sent);
  }
  return {};
}

// Reads what one stream has ready; bytes past `cap` are dropped. Returns whether any arrived.
Result<bool> drain_stream(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, int stream,
                          std::span<char> buffer, std::string& into, std::size_t cap,
                          std::string_view error_format) {
  const auto got = libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size());
  if (got == LIBSSH2_ERROR_EAGAIN || got == 0) return false;
  if (got < 0) return fail(fmt::format(fmt::runtime(error_format), ssh_error(session)));
  const auto size = static_cast<std::size_t>(got);
  if (into.size() < cap) into.append(buffer.data(), std::min(size, cap - into.size()));
  return true;
}

// A process killed by a signal has no exit status, only the signal's name; shells report
// 128 + its number, which is what the failure texts know.
int signal_exit_status(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 13> kSignals{{{"HUP", 1},
                                                                              {"INT", 2},
                                                                              {"QUIT", 3},
                                                                              {"ILL", 4},
                                                                              {"ABRT", 6},
                                                                              {"FPE", 8},
                                                                              {"KILL", 9},
                                                                              {"USR1", 10},
                                                                              {"SEGV", 11},
                                                                              {"USR2", 12},
                                                                              {"PIPE", 13},
                                                                              {"ALRM", 14},
                                                                              {"TERM", 15}}};
  for (const auto& [signal, number] : kSignals) {
    if (signal == name) return 128 + number;
  }
  return 255;
}

int exit_status_of(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) {
  const int status = libssh2_channel_get_exit_status(channel);
  char* signal = nullptr;
  std::size_t length = 0;
  if (libssh2_channel_get_exit_signal(channel, &signal, &length, nullptr, nullptr, nullptr,
                                      nullptr) != 0 ||
      !signal) {
    return status;
  }
  const std::string name(signal, length);
  libssh2_free(session, signal);
  return status != 0 ? status : signal_exit_status(name);
}

// A command's output often comes in several small writes. Between two servers — a bastion's sshd
// forwarding to the target's — the second write waits until the first is acknowledged, and the
// acknowledgement waits for traffic the other way: about 40 ms each time. Granting one more byte
// of window after each burst sends that traffic at once.
void acknowledge_output(LIBSSH2_CHANNEL* channel) {
  unsigned int window = 0;
  libssh2_channel_receive_window_adjust2(channel, 1, 1, &window);
}

}  // namespace

Result<RawOutput> exec_raw(SshSession& session, const CancelToken& token,
                           std::string_view command_line, std::optional<std::string_view> input,
                           std::size_t output_cap, std::chrono::seconds idle_timeout) {
  TRY(check_cancelled(token));
  LIBSSH2_SESSION* raw = session.get();
  CommandChannel channel(session, libssh2_channel_open_session(raw));
  if (!channel) return fail(fmt::format("Could not open SSH command channel: {}", ssh_error(raw)));
  const std::string line(command_line);
  if (libssh2_channel_exec(channel.get(), line.c_str()) != 0) {
    return fail(fmt::format("Could not execute remote command: {}", ssh_error(raw)));
  }
  acknowledge_output(channel.get());
  if (input) {
    TRY(check_cancelled(token));
    TRY(write_input(session, token, channel.get(), *input));
    if (libssh2_channel_send_eof(channel.get()) != 0) {
      return fail(fmt::format("Could not finish command input: {}", ssh_error(raw)));
    }
  }
  TRY(check_cancelled(token));

  RawOutput output;
  std::vector<char> buffer(kReadChunk);
  {
    NonBlockingScope non_blocking(raw);
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
      TRY(check_cancelled(token));
      if (std::chrono::steady_clock::now() - quiet_since > idle_timeout) {
        return fail(fmt::format("Remote command timed out after {} seconds without output",
                                idle_timeout.count()));
      }
      const bool got_stdout = TRY(drain_stream(raw, channel.get(), 0, buffer, output.stdout_bytes,
                                               output_cap, "Could not read remote output: {}"));
      const bool got_stderr = TRY(drain_stream(raw, channel.get(), SSH_EXTENDED_DATA_STDERR, buffer,
                                               output.stderr_bytes, output_cap,
                                               "Could not read remote error output: {}"));
      if (libssh2_channel_eof(channel.get())) break;
      if (got_stdout || got_stderr) {
        acknowledge_output(channel.get());
        quiet_since = std::chrono::steady_clock::now();
        continue;
      }
      // Waiting on the socket, not sleeping: output is picked up the moment it arrives.
      session.wait(kPollInterval);
    }
    non_blocking.restore();
  }
  TRY(check_cancelled(token));
  if (libssh2_channel_wait_closed(channel.get()) != 0) {
    return fail(fmt::format("Could not close remote command: {}", ssh_error(raw)));
  }
  channel.finished();
  output.exit_status = exit_status_of(raw, channel.get());
  return output;
}

CommandOutput decode_output(const RawOutput& raw) {
  return {decode_utf8_lossy(raw.stdout_bytes), decode_utf8_lossy(raw.stderr_bytes),
          raw.exit_status};
}

Result<CommandOutput> exec_command(SshSession& session, const CancelToken& token,
                                   std::string_view command_line,
                                   std::optional<std::string_view> input, std::size_t output_cap,
                                   std::chrono::seconds idle_timeout) {
  return decode_output(
      TRY(exec_raw(session, token, command_line, input, output_cap, idle_timeout)));
}

Result<CommandOutput> run_command(SshSession& session, const CancelToken& token,
                                  std::string_view command_line) {
  return exec_command(session, token, command_line);
}

Result<CommandOutput> run_command_checked(SshSession& session, const CancelToken& token,
                                          std::string_view command_line) {
  auto output = TRY(run_command(session, token, command_line));
  if (output.exit_status != 0) return fail(failure_text(output));
  return output;
}

std::string script_command_line(std::string_view shell, const std::vector<std::string>& args) {
  std::string line(shell);
  if (!args.empty()) {
    line += " --";
    for (const auto& arg : args) {
      line += ' ';
      line += shell_quote(arg);
    }
  }
  return line;
}

Result<std::string> run_script(SshSession& session, const CancelToken& token,
                               std::string_view script, const std::vector<std::string>& args,
                               std::size_t byte_limit, std::chrono::seconds idle_timeout) {
  const auto raw = TRY(exec_raw(session, token, script_command_line(kScriptShell, args), script,
                                cap_past(byte_limit), idle_timeout));
  return script_result(raw, byte_limit);
}

Result<std::string> script_result(const RawOutput& raw, std::size_t byte_limit) {
  if (raw.stdout_bytes.size() > byte_limit || raw.stderr_bytes.size() > byte_limit) {
    return fail(fmt::format("Remote script output exceeded the {} byte limit", byte_limit));
  }
  auto output = decode_output(raw);
  if (output.exit_status != 0) return fail(failure_text(output));
  return std::move(output.stdout_text);
}

}  // namespace qm
