#include "ssh/exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/secret.h"
#include "core/text.h"
#include "ssh/libssh2_handles.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 32'768;
constexpr auto kPollInterval = 25ms;
constexpr auto kAbandonSendLimit = 1s;

// Prefixes that would turn a remote message into one of the page's structured errors; output
// from a server must never be able to pose as one.
constexpr std::array<std::string_view, 5> kReservedPrefixes{
    "HOST_KEY_MISMATCH:", "HOST_KEY_UNKNOWN:", "MASTER_PASSWORD_REQUIRED:",
    "MASTER_PASSWORD_SETUP_REQUIRED:", "MASTER_PASSWORD_INVALID:"};

constexpr std::array<std::string_view, 6> kPermissionPhrases{
    "permission denied",       "insufficient permissions",
    "operation not permitted", "not authorized",
    "access denied",           "must be root"};

constexpr std::array<std::string_view, 3> kSudoRejectionPhrases{
    "sorry, try again", "no password was provided", "incorrect password"};

std::string without_reserved_prefixes(std::string text) {
  for (auto prefix : kReservedPrefixes) {
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
    }
  }
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

bool contains_any(std::string_view lowered, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(
      phrases, [&](std::string_view phrase) { return lowered.find(phrase) != lowered.npos; });
}

std::string combined_lowered(const CommandOutput& output) {
  return lower_ascii(output.stderr_text + "\n" + output.stdout_text);
}

std::size_t plus_one(std::size_t limit) {
  return limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
}

// The streams as they came off the wire, before decoding: limits are counted in bytes.
struct RawOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_status = 0;
};

CommandOutput decoded(const RawOutput& raw) {
  return {decode_utf8_lossy(raw.stdout_bytes), decode_utf8_lossy(raw.stderr_bytes),
          raw.exit_status};
}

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

// The script runner's verdict on a finished run.
Result<std::string> script_result(const RawOutput& raw, std::size_t byte_limit) {
  if (raw.stdout_bytes.size() > byte_limit || raw.stderr_bytes.size() > byte_limit) {
    return fail(fmt::format("Remote script output exceeded the {} byte limit", byte_limit));
  }
  auto output = decoded(raw);
  if (output.exit_status != 0) return fail(failure_text(output));
  return std::move(output.stdout_text);
}

enum class Access { Root, PasswordlessSudo, NeedsPassword };

Result<Access> find_access(SshSession& session, const CancelToken& token) {
  // Failing to learn the user id is no reason to give up: sudo may still work.
  if (auto id = run_command(session, token, "id -u");
      id && id->exit_status == 0 && trim(id->stdout_text) == "0") {
    return Access::Root;
  }
  const auto sudo = TRY(run_command(session, token, "sudo -n true"));
  return sudo.exit_status == 0 ? Access::PasswordlessSudo : Access::NeedsPassword;
}

// Standard input that starts with the stored password as its first line and goes on with
// `rest`; none without a stored password. Built in one allocation, so no copy of the password
// is left behind in freed memory.
Result<std::optional<std::string>> password_input(const SudoPasswordLookup& lookup,
                                                  const std::string& profile_id,
                                                  std::string_view rest = {}) {
  auto password = TRY(lookup(profile_id));
  if (!password || password->empty()) {
    if (password) wipe(*password);
    return std::nullopt;
  }
  std::string input;
  input.reserve(password->size() + 1 + rest.size());
  input.append(*password).append("\n").append(rest);
  wipe(*password);
  return input;
}

// Runs exec_raw with an input that holds the password, wiping the input either way.
Result<RawOutput> exec_with_secret_input(SshSession& session, const CancelToken& token,
                                         std::string_view command_line, std::string input,
                                         std::size_t output_cap,
                                         std::chrono::seconds idle_timeout) {
  auto ran = exec_raw(session, token, command_line, input, output_cap, idle_timeout);
  wipe(input);
  return ran;
}

std::string sudo_sh_c(std::string_view command_line) {
  return "sudo -n sh -c " + shell_quote(command_line);
}

constexpr std::string_view kScriptShell = "LC_ALL=C sh -s";
constexpr std::string_view kSudoScriptShell = "sudo -n env LC_ALL=C sh -s";

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    // How many continuation bytes follow and the range the first of them must fall in; the
    // narrowed ranges exclude overlong forms, surrogates and values past U+10FFFF.
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      text += kReplacement;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < needed; ++k, ++end) {
      if (end >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[end]);
      if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) {
        complete = false;
        break;
      }
    }
    // A broken sequence becomes one replacement character; the byte that broke it starts over.
    if (complete) {
      text.append(bytes.substr(i, end - i));
    } else {
      text += kReplacement;
    }
    i = end;
  }
  return text;
}

std::string failure_text(const CommandOutput& output) {
  if (auto stderr_text = without_reserved_prefixes(trim(output.stderr_text));
      !stderr_text.empty()) {
    return stderr_text;
  }
  if (auto stdout_text = without_reserved_prefixes(trim(output.stdout_text));
      !stdout_text.empty()) {
    return stdout_text;
  }
  switch (output.exit_status) {
    case 126:
      return "The remote program exists but could not be executed (exit status 126). Check its "
             "permissions and architecture.";
    case 127:
      return "The remote command was not found (exit status 127). The required program may not "
             "be installed or available in PATH.";
    case 130:
      return "The remote command was interrupted (exit status 130).";
    case 137:
      return "The remote command was killed, commonly because the system ran out of memory (exit "
             "status 137).";
    case 143:
      return "The remote command was terminated (exit status 143).";
    default:
      return fmt::format(
          "The remote command failed with exit status {} and returned no diagnostic output.",
          output.exit_status);
  }
}

bool is_permission_error(const CommandOutput& output) {
  return contains_any(combined_lowered(output), kPermissionPhrases);
}

bool is_permission_error(std::string_view failure) {
  return contains_any(lower_ascii(failure), kPermissionPhrases);
}

bool is_sudo_rejection(const CommandOutput& output) {
  return contains_any(combined_lowered(output), kSudoRejectionPhrases);
}

Result<CommandOutput> exec_command(SshSession& session, const CancelToken& token,
                                   std::string_view command_line,
                                   std::optional<std::string_view> input, std::size_t output_cap,
                                   std::chrono::seconds idle_timeout) {
  return decoded(TRY(exec_raw(session, token, command_line, input, output_cap, idle_timeout)));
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
    for (const auto& arg : args) line += " " + shell_quote(arg);
  }
  return line;
}

Result<std::string> run_script(SshSession& session, const CancelToken& token,
                               std::string_view script, const std::vector<std::string>& args,
                               std::size_t byte_limit, std::chrono::seconds idle_timeout) {
  const auto raw = TRY(exec_raw(session, token, script_command_line(kScriptShell, args), script,
                                plus_one(byte_limit), idle_timeout));
  return script_result(raw, byte_limit);
}

SudoPasswordLookup vault_sudo_password(VaultHandle& vault) {
  return [&vault](const std::string& profile_id) {
    return lookup_credential(vault, profile_id, SecretKind::SudoPassword);
  };
}

std::string sudo_validating_wrapper(std::string_view inner) {
  // `sudo -v` checks the password and records the success for this shell, which lets the
  // `sudo -n` in `inner` through without asking. It must not get -k: with -k sudo checks the
  // password but records nothing, and the inner sudo then fails for want of one. The record
  // belongs to this one short-lived shell and no earlier record applies to it, so the password
  // is still checked every time.
  const std::string text = fmt::format(
      "IFS= read -r quillmere_sudo_password || exit 1\n"
      "if printf '%s\\n' \"$quillmere_sudo_password\" | sudo -S -p '' -v; then\n"
      "unset quillmere_sudo_password\n"
      "{}\n"
      "else\n"
      "unset quillmere_sudo_password\n"
      "exit 1\n"
      "fi",
      inner);
  return "LC_ALL=C sh -c " + shell_quote(text);
}

Result<CommandOutput> run_privileged(SshSession& session, const CancelToken& token,
                                     const std::string& profile_id,
                                     const SudoPasswordLookup& lookup,
                                     std::string_view command_line,
                                     std::optional<std::size_t> output_cap,
                                     std::chrono::seconds idle_timeout) {
  const std::size_t cap = output_cap ? plus_one(*output_cap) : kDefaultOutputCap;
  CommandOutput output;
  switch (TRY(find_access(session, token))) {
    case Access::Root:
      output = TRY(exec_command(session, token, command_line, std::nullopt, cap, idle_timeout));
      break;
    case Access::PasswordlessSudo:
      output = TRY(
          exec_command(session, token, sudo_sh_c(command_line), std::nullopt, cap, idle_timeout));
      break;
    case Access::NeedsPassword: {
      auto input = TRY(password_input(lookup, profile_id));
      if (!input) return fail(std::string(kSudoPasswordMissing));
      output = decoded(TRY(exec_with_secret_input(
          session, token, "LC_ALL=C sudo -S -k -p '' sh -c " + shell_quote(command_line),
          std::move(*input), cap, idle_timeout)));
      if (is_sudo_rejection(output)) return fail(std::string(kSudoPasswordRejected));
      break;
    }
  }
  if (output.exit_status != 0) return fail(failure_text(output));
  return output;
}

Result<CommandOutput> run_privileged_input(SshSession& session, const CancelToken& token,
                                           const std::string& profile_id,
                                           const SudoPasswordLookup& lookup,
                                           std::string_view command_line, std::string_view input) {
  CommandOutput output;
  switch (TRY(find_access(session, token))) {
    case Access::Root:
      output = TRY(exec_command(session, token, command_line, input));
      break;
    case Access::PasswordlessSudo:
      output = TRY(exec_command(session, token, sudo_sh_c(command_line), input));
      break;
    case Access::NeedsPassword: {
      auto secret_input = TRY(password_input(lookup, profile_id, input));
      if (!secret_input) return fail(std::string(kSudoPasswordNeeded));
      output = decoded(TRY(exec_with_secret_input(
          session, token, sudo_validating_wrapper(sudo_sh_c(command_line)),
          std::move(*secret_input), kDefaultOutputCap, kDefaultIdleTimeout)));
      if (is_sudo_rejection(output)) return fail(std::string(kSudoPasswordRejected));
      break;
    }
  }
  if (output.exit_status != 0) return fail(failure_text(output));
  return output;
}

Result<std::string> run_script_escalating(SshSession& session, const CancelToken& token,
                                          const std::string& profile_id,
                                          const SudoPasswordLookup& lookup, std::string_view script,
                                          const std::vector<std::string>& args,
                                          std::size_t byte_limit) {
  auto first = run_script(session, token, script, args, byte_limit);
  if (first) return first;
  if (!is_permission_error(first.error())) return first;

  const std::string sudo_line = script_command_line(kSudoScriptShell, args);
  switch (TRY(find_access(session, token))) {
    case Access::Root:
      return run_script(session, token, script, args, byte_limit);
    case Access::PasswordlessSudo:
      return script_result(TRY(exec_raw(session, token, sudo_line, script, plus_one(byte_limit),
                                        kDefaultIdleTimeout)),
                           byte_limit);
    case Access::NeedsPassword:
      break;
  }
  auto input = TRY(password_input(lookup, profile_id, script));
  if (!input) return fail(std::string(kSudoPasswordNeeded));
  const auto raw =
      TRY(exec_with_secret_input(session, token, sudo_validating_wrapper(sudo_line),
                                 std::move(*input), plus_one(byte_limit), kDefaultIdleTimeout));
  if (is_sudo_rejection(decoded(raw))) return fail(std::string(kSudoPasswordRejected));
  return script_result(raw, byte_limit);
}

}  // namespace qm
