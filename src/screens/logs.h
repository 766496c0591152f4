// The logs screen: a snapshot of the system journal (or the BusyBox syslog buffer), a systemd
// service's journal, a container, a Compose project or a log file (on the server or inside a
// container), and the list of files below /var/log for the file picker. The page shows them in
// ui/js/views/logs.js.
//
//   d.add(server_command("get_logs", state, checked(check_logs_request, get_logs),
//                        arg::Record{"request", decode_logs_request}));
//   d.add(server_command("get_log_files", state, get_log_files));
//
// One command builder serves the snapshot and live following, so both read a source the same
// way. Everything that can be checked without the server (names, paths, filters) is checked
// before connecting (check_logs_request); what needs the server (journalctl or logread, the
// container runtime, a shell inside the container) is looked up on it (build_log_command).
// Every value from the page reaches the server shell-quoted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

// The page's request, as it sent it.
struct LogsRequest {
  std::string source;  // "system", "container" (or "docker"), "compose", "file"
  std::optional<std::string> service;
  std::optional<std::string> container;
  std::optional<std::string> compose_path;
  std::optional<std::string> file_path;
  std::uint32_t lines = 0;
  std::optional<std::string> since;
  std::optional<std::string> query;
  std::optional<std::string> severity;
};
// The `request` argument; throws DecodeError on a missing or mistyped field.
[[nodiscard]] LogsRequest decode_logs_request(const Json& json);

enum class LogSource { System, Container, Compose, File };

// A checked request: the effective source and every value it needs, trimmed.
struct LogPlan {
  LogSource source = LogSource::System;
  std::uint32_t lines = 0;  // as requested; the builder applies the cap
  std::string service;      // systemd unit or Compose service; empty: none
  std::string container;    // for a file: empty reads it on the server itself
  std::string compose_path;
  std::string file_path;
  std::optional<std::string> time_filter;  // containers and Compose, as on the command line
  std::string journal_filters;             // " -u …", " --since …", " --grep …", " -p …"
};

// The most lines a command asks for.
inline constexpr std::uint32_t kMaxLogLines = 5000;
// How many files get_log_files lists at most, and how deep below /var/log it reads folders.
inline constexpr std::size_t kMaxLogFiles = 500;
inline constexpr int kMaxLogFolderDepth = 4;

[[nodiscard]] Result<LogPlan> check_logs_request(const LogsRequest& request);

// The lines asked of the server: without following 0 means 1; never more than kMaxLogLines.
[[nodiscard]] std::uint32_t log_line_count(std::uint32_t lines, bool following);

// journalctl's --grep takes a regular expression; this escapes `text` to match it literally.
[[nodiscard]] std::string literal_pattern(std::string_view text);

// What the command line depends on that only the server can tell.
struct LogTools {
  bool journalctl = false;
  bool logread = false;
  std::string runtime;          // containers, Compose never: "docker" or "podman"
  std::string container_shell;  // a file inside a container
};
[[nodiscard]] Result<std::string> log_command_line(const LogPlan& plan, bool following,
                                                   const LogTools& tools);

// Looks up on the server what the plan's source needs.
[[nodiscard]] Result<LogTools> find_log_tools(ServerCall& call, const LogPlan& plan);
// Looks up what the plan's source needs on the server and builds its command line.
[[nodiscard]] Result<std::string> build_log_command(ServerCall& call, const LogPlan& plan,
                                                    bool following);
// The first of /bin/sh, /bin/bash, /bin/ash, /bin/zsh that runs inside the container (as root
// when the login user lacks permission).
[[nodiscard]] Result<std::string> find_container_shell(ServerCall& call, const std::string& runtime,
                                                       const std::string& container);

// The log text: at most 1 MiB, then a note that it was cut. Read as root when the login user
// lacks permission.
[[nodiscard]] Result<std::string> get_logs(ServerCall& call, const LogPlan& plan);

// Paths of the files below /var/log (folders read four levels deep), at most 500, sorted.
[[nodiscard]] Result<std::vector<std::string>> get_log_files(ServerCall& call);

}  // namespace qm
