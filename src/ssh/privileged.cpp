#include "ssh/privileged.h"

#include <fmt/format.h>

#include <utility>

#include "core/secret.h"
#include "core/text.h"
#include "ssh/failure_text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

constexpr std::string_view kSudoScriptShell = "sudo -n env LC_ALL=C sh -s";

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
                                                  std::string_view rest) {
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

std::string sudo_sh_c(std::string_view command_line) {
  return "sudo -n sh -c " + shell_quote(command_line);
}

// One command in the three forms that reach root, and how to run it.
struct RootRun {
  std::string as_root;                    // the login user is root already
  std::string with_sudo;                  // passwordless sudo
  std::string with_password;              // sudo, the password on the first line of standard input
  std::optional<std::string_view> input;  // for the command itself
  std::size_t output_cap = kDefaultOutputCap;
  std::chrono::seconds idle_timeout = kDefaultIdleTimeout;
  std::string_view no_password;  // the sentence when sudo wants a password and none is stored
};

// The one place that picks the way to root.
Result<RawOutput> run_as_root(SshSession& session, const CancelToken& token,
                              const std::string& profile_id, const SudoPasswordLookup& lookup,
                              const RootRun& run) {
  switch (TRY(find_access(session, token))) {
    case Access::Root:
      return exec_raw(session, token, run.as_root, run.input, run.output_cap, run.idle_timeout);
    case Access::PasswordlessSudo:
      return exec_raw(session, token, run.with_sudo, run.input, run.output_cap, run.idle_timeout);
    case Access::NeedsPassword:
      break;
  }
  auto input = TRY(password_input(lookup, profile_id, run.input.value_or("")));
  if (!input) return fail(std::string(run.no_password));
  auto raw = exec_raw(session, token, run.with_password, *input, run.output_cap, run.idle_timeout);
  wipe(*input);
  if (raw && is_sudo_rejection(decode_output(*raw))) {
    return fail(std::string(kSudoPasswordRejected));
  }
  return raw;
}

Result<CommandOutput> exit_checked(const RawOutput& raw) {
  auto output = decode_output(raw);
  if (output.exit_status != 0) return fail(failure_text(output));
  return output;
}

}  // namespace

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
  const RootRun run{
      .as_root = std::string(command_line),
      .with_sudo = sudo_sh_c(command_line),
      .with_password = "LC_ALL=C sudo -S -k -p '' sh -c " + shell_quote(command_line),
      .input = std::nullopt,
      .output_cap = output_cap ? cap_past(*output_cap) : kDefaultOutputCap,
      .idle_timeout = idle_timeout,
      .no_password = kSudoPasswordMissing,
  };
  return exit_checked(TRY(run_as_root(session, token, profile_id, lookup, run)));
}

Result<CommandOutput> run_privileged_input(SshSession& session, const CancelToken& token,
                                           const std::string& profile_id,
                                           const SudoPasswordLookup& lookup,
                                           std::string_view command_line, std::string_view input) {
  const RootRun run{
      .as_root = std::string(command_line),
      .with_sudo = sudo_sh_c(command_line),
      .with_password = sudo_validating_wrapper(sudo_sh_c(command_line)),
      .input = input,
      .no_password = kSudoPasswordNeeded,
  };
  return exit_checked(TRY(run_as_root(session, token, profile_id, lookup, run)));
}

Result<std::string> run_script_escalating(SshSession& session, const CancelToken& token,
                                          const std::string& profile_id,
                                          const SudoPasswordLookup& lookup, std::string_view script,
                                          const std::vector<std::string>& args,
                                          std::size_t byte_limit) {
  auto first = run_script(session, token, script, args, byte_limit);
  if (first || !is_permission_error(first.error())) return first;

  const std::string sudo_line = script_command_line(kSudoScriptShell, args);
  const RootRun run{
      .as_root = script_command_line(kScriptShell, args),
      .with_sudo = sudo_line,
      .with_password = sudo_validating_wrapper(sudo_line),
      .input = script,
      .output_cap = cap_past(byte_limit),
      .no_password = kSudoPasswordNeeded,
  };
  return script_result(TRY(run_as_root(session, token, profile_id, lookup, run)), byte_limit);
}

}  // namespace qm
