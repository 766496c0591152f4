/*
 * Turns a page's log request into one shell command and runs it, and separately lists files for
 * the picker. check_logs_request makes a LogPlan without touching the server; find_log_tools then
 * asks the server only what that plan's source needs, and log_command_line joins the two into text
 * without any I/O. get_logs runs the line as the login user and repeats it with privileges only
 * after a permission error. get_log_files stands apart from this chain and walks folders over
 * SFTP. Failures travel as Result values, which TRY passes straight up to the caller.
 */
#include "screens/logs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <utility>

#include "core/decode.h"
#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "files/sftp.h"
#include "screens/compose.h"
#include "screens/containers.h"
#include "ssh/failure_text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Given to both the ordinary and the privileged run in get_logs.
constexpr auto kLogTimeout = 35s;

// Makes an absent field and a blank one the same empty string, so the checks below need only
// empty().
std::string trimmed(const std::optional<std::string>& value) {
  return value ? trim(*value) : std::string();
}

bool has_line_break_or_nul(std::string_view text) {
  // The length 3 is needed because the literal begins with a NUL; without it the set of characters
  // would be empty and nothing would be found.
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// An empty name passes, which check_logs_request relies on: no service means the whole Compose
// project.
bool valid_compose_service(std::string_view service) {
  return std::ranges::all_of(service, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

// Refuses only whitespace and a few shell characters, so unit names with @, : or a backslash still
// pass. The value is shell-quoted afterwards as well.
bool valid_unit_name(std::string_view service) {
  return std::ranges::none_of(service, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '&' ||
           c == ';' || c == '|';
  });
}

// None for an unknown source.
std::optional<LogSource> effective_source(const LogsRequest& request) {
  // A filled field outranks the source word, so "system" with a file path reads the file. The path
  // is tested before the container because a file inside a container fills both fields.
  if (!trimmed(request.file_path).empty()) return LogSource::File;
  if (!trimmed(request.compose_path).empty()) return LogSource::Compose;
  if (!trimmed(request.container).empty()) return LogSource::Container;
  if (request.source == "system") return LogSource::System;
  if (request.source == "container" || request.source == "docker") return LogSource::Container;
  if (request.source == "compose") return LogSource::Compose;
  if (request.source == "file") return LogSource::File;
  return std::nullopt;
}

// Each piece starts with a space, so the result can be appended directly to the journalctl line
// and may be empty.
Result<std::string> journal_filters(const LogsRequest& request) {
  std::string filters;
  if (const auto service = trimmed(request.service); !service.empty()) {
    if (!valid_unit_name(service)) return fail("Invalid systemd service name");
    filters += " -u " + shell_quote(service);
  }
  if (const auto since = trimmed(request.since); !since.empty()) {
    filters += " --since " + shell_quote(since);
  }
  // The query is not trimmed, unlike the other values: spaces in it are part of the search.
  if (request.query && !request.query->empty()) {
    // Escaping for the regular expression comes first and shell quoting second, since the shell
    // strips its layer before journalctl sees the pattern.
    filters += " --grep " + shell_quote(literal_pattern(*request.query));
  }
  const std::string severity = request.severity.value_or("all");
  if (severity == "error") {
    filters += " -p err";
  } else if (severity == "warn") {
    // journalctl takes -p as a threshold, so warning also shows errors and worse.
    filters += " -p warning";
  } else if (severity != "all") {
    return fail("Unsupported log severity");
  }
  return filters;
}

}  // namespace

// Optional values are kept just as sent, blanks included; trimming and checking are left to
// check_logs_request.
LogsRequest decode_logs_request(const Json& json) {
  expect_object(json, "LogsRequest");
  LogsRequest request;
  request.source = decode_string(required_field(json, "source"));
  // The limit passed to decode_unsigned is the largest 32-bit value, so the cast cannot cut
  // anything off.
  request.lines = static_cast<std::uint32_t>(
      decode_unsigned(required_field(json, "lines"), 0xFFFF'FFFFu, "u32"));
  request.service = optional_string_field(json, "service");
  request.container = optional_string_field(json, "container");
  request.compose_path = optional_string_field(json, "composePath");
  request.file_path = optional_string_field(json, "filePath");
  request.since = optional_string_field(json, "since");
  request.query = optional_string_field(json, "query");
  request.severity = optional_string_field(json, "severity");
  return request;
}

std::uint32_t log_line_count(std::uint32_t lines, bool following) {
  // When following, 0 is kept and asks for new lines only. A request for 9000 becomes 5000 either
  // way.
  if (!following && lines == 0) return 1;
  return std::min(lines, kMaxLogLines);
}

std::string literal_pattern(std::string_view text) {
  // The doubled backslash is a single character of the set. With it, "disk[0]" becomes
  // "disk\[0\]".
  constexpr std::string_view kSpecial = "$()*+.?[\\]^{|}";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Result<LogPlan> check_logs_request(const LogsRequest& request) {
  LogPlan plan;
  const auto source = effective_source(request);
  if (!source) return fail("Unsupported log source");
  plan.source = *source;
  plan.lines = request.lines;
  switch (plan.source) {
    case LogSource::Container:
      plan.container = trimmed(request.container);
      // The source may come from the word alone, with no name filled in, so emptiness has to be
      // checked again here and in the cases below.
      if (plan.container.empty()) return fail("Choose a container first");
      plan.time_filter = TRY(log_time_filter(request.since));
      break;
    case LogSource::Compose:
      plan.compose_path = trimmed(request.compose_path);
      if (plan.compose_path.empty()) return fail("Choose a Compose project first");
      if (has_line_break_or_nul(plan.compose_path)) return fail("Choose a valid Compose file");
      plan.time_filter = TRY(log_time_filter(request.since));
      plan.service = trimmed(request.service);
      if (!valid_compose_service(plan.service)) return fail("Invalid Compose service");
      break;
    case LogSource::File:
      plan.file_path = trimmed(request.file_path);
      if (plan.file_path.empty()) return fail("Choose a log file first");
      if (!plan.file_path.starts_with('/') || has_line_break_or_nul(plan.file_path)) {
        return fail("Enter an absolute log file path");
      }
      // May stay empty; a name here moves the read inside that container and makes find_log_tools
      // look for a runtime and a shell.
      plan.container = trimmed(request.container);
      break;
    case LogSource::System:
      plan.service = trimmed(request.service);
      // The filters carry the service already quoted, so the command line is built from them and
      // not from plan.service.
      plan.journal_filters = TRY(journal_filters(request));
      break;
  }
  return plan;
}

// Expects tools filled by find_log_tools for this same plan: an empty runtime or shell would leave
// a gap in the command. The line count is capped here, so plan.lines may hold any value.
Result<std::string> log_command_line(const LogPlan& plan, bool following, const LogTools& tools) {
  const std::uint32_t count = log_line_count(plan.lines, following);
  switch (plan.source) {
    case LogSource::Container: {
      std::string line =
          fmt::format("{} logs {}--tail {}", tools.runtime, following ? "--follow " : "", count);
      if (plan.time_filter) line += " --since " + *plan.time_filter;
      return line + " " + shell_quote(plan.container);
    }
    case LogSource::Compose: {
      std::string arguments = fmt::format("logs --tail {}", count);
      if (following) arguments += " --follow";
      if (plan.time_filter) arguments += " --since " + *plan.time_filter;
      if (!plan.service.empty()) arguments.append(" ").append(shell_quote(plan.service));
      // The runtime is not read here, which is why find_log_tools looks up nothing for Compose.
      return compose_command_line(plan.compose_path, arguments);
    }
    case LogSource::File: {
      // -F follows the name rather than the open file, so the stream survives log rotation. The --
      // ends the options before the path.
      const std::string tail = fmt::format("tail -n {} {} -- {}", count, following ? "-F" : "",
                                           shell_quote(plan.file_path));
      if (plan.container.empty()) return tail;
      // The tail command, whose path is already quoted, is quoted once more to reach the inner
      // shell as the single argument of -c. Two shells read it, and each removes one layer.
      return fmt::format("{} exec {} {} -c {}", tools.runtime, shell_quote(plan.container),
                         shell_quote(tools.container_shell), shell_quote(tail));
    }
    case LogSource::System:
      // The journal is preferred when both tools exist. The filters apply only here; the logread
      // branch does not use them.
      if (tools.journalctl) {
        return fmt::format("journalctl -n {} --no-pager -o short-iso{}{}", count,
                           following ? " --follow" : "", plan.journal_filters);
      }
      if (tools.logread) {
        if (following) return fail("Live streaming is unavailable for this syslog buffer");
        // OpenWrt's logread takes -l; BusyBox's has no such switch and prints the whole buffer,
        // so its newest lines are cut with tail, keeping logread's own failure as the status.
        return fmt::format(
            "logread -l {0} 2>/dev/null || {{ out=$(logread) || exit; [ -z \"$out\" ] || "
            "printf '%s\\n' \"$out\" | tail -n {0}; }}",
            count);
      }
      return fail("No supported system log source is available on this server");
  }
  return fail("Unsupported log source");
}

Result<std::string> find_container_shell(ServerCall& call, const std::string& runtime,
                                         const std::string& container) {
  // Each candidate is started with the command exit, which succeeds as soon as the shell itself
  // can run.
  for (const auto shell : kContainerShells) {
    const std::string probe = fmt::format("{} exec {} {} -c {}", runtime, shell_quote(container),
                                          shell_quote(shell), shell_quote("exit"));
    const auto output = TRY(call.run(probe));
    if (output.exit_status == 0) return std::string(shell);
    // By shell convention 126 means the program could not be executed and 127 that it was not
    // found, so the next candidate is worth a try. This comes before the permission test so that a
    // missing shell does not lead to a privileged run.
    if (output.exit_status == 126 || output.exit_status == 127) continue;
    // Other failures are not about this shell, so the search stops and reports them.
    if (!is_permission_error(output)) return fail(failure_text(output));
    auto as_root = call.privileged(probe);
    if (as_root) return std::string(shell);
    const std::string& error = as_root.error();
    // A failed privileged run gives only error text, so the two statuses are searched for in the
    // message.
    if (error.find("status 126") != std::string::npos ||
        error.find("status 127") != std::string::npos) {
      continue;
    }
    return fail(error);
  }
  return fail(std::string(kNoContainerShell));
}

Result<LogTools> find_log_tools(ServerCall& call, const LogPlan& plan) {
  LogTools tools;
  if (plan.source == LogSource::System) {
    const auto capabilities = TRY(call.capabilities());
    tools.journalctl = capabilities.journalctl;
    tools.logread = capabilities.logread;
  } else if (plan.source == LogSource::Container ||
             (plan.source == LogSource::File && !plan.container.empty())) {
    // The runtime has to be known before the shell search, which runs its exec command.
    tools.runtime = TRY(select_container_runtime(call));
    if (plan.source == LogSource::File) {
      tools.container_shell = TRY(find_container_shell(call, tools.runtime, plan.container));
    }
  }
  return tools;
}

Result<std::string> build_log_command(ServerCall& call, const LogPlan& plan, bool following) {
  return log_command_line(plan, following, TRY(find_log_tools(call, plan)));
}

Result<std::string> get_logs(ServerCall& call, const LogPlan& plan) {
  const auto line = TRY(build_log_command(call, plan, false));
  auto output = TRY(call.exec(line, {.input = std::nullopt,
                                     .output_cap = cap_past(kShownOutputLimit),
                                     .idle_timeout = kLogTimeout}));
  if (output.exit_status != 0) {
    // Only a permission error earns the second run. Its result replaces the whole output, so
    // partial text from the first run is not mixed in.
    if (!is_permission_error(output)) return fail(failure_text(output));
    output = TRY(call.privileged(line, cap_past(kShownOutputLimit), kLogTimeout));
  }
  return truncate_output(std::move(output.stdout_text));
}

Result<std::vector<std::string>> get_log_files(ServerCall& call) {
  auto sftp = TRY(Sftp::open(call));
  std::vector<std::string> paths;
  // A queue makes the walk breadth-first: files near the top are collected before the deeper ones
  // when the limit cuts the list short.
  std::deque<std::pair<std::string, int>> folders{{"/var/log", 0}};
  while (!folders.empty() && paths.size() < kMaxLogFiles) {
    TRY(call.check_cancelled());
    // The pair is moved out before pop_front destroys the element it came from.
    auto [folder, depth] = std::move(folders.front());
    folders.pop_front();
    const auto handle = sftp.open_folder(folder);
    if (!handle) {
      // Without the top folder there is nothing to offer, while an unreadable folder further down
      // is merely skipped.
      if (depth == 0) return fail("The remote /var/log directory is unavailable");
      continue;
    }
    while (paths.size() < kMaxLogFiles) {
      TRY(call.check_cancelled());
      auto entry = sftp.read_entry(handle.get());
      if (!entry || !*entry) break;  // a folder that breaks off mid-listing keeps what it gave
      const std::string& name = (*entry)->name;
      // Following these two entries would read the same folders again or climb out of /var/log.
      if (name == "." || name == "..") continue;
      std::string path = folder + "/" + name;
      if ((*entry)->attributes.is_directory()) {
        // /var/log has depth 0, so folders down to depth 4 are opened and those below them are
        // dropped.
        if (depth < kMaxLogFolderDepth) folders.emplace_back(std::move(path), depth + 1);
      } else {
        paths.push_back(std::move(path));
      }
    }
  }
  // Sorts only what was kept; which files made it under the limit was settled by the walk.
  std::ranges::sort(paths);
  return paths;
}

}  // namespace qm
