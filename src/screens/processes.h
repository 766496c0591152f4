// The processes screen: the server's processes, highest CPU use first, a page at a time, and
// the signal that stops or kills one. The page shows them in ui/js/views/processes.js.
//
//   d.add(server_command("get_processes", state, get_processes, arg::Unsigned{"offset"},
//                        arg::Unsigned{"limit"}));
//   d.add(server_command("signal_process", state, checked(check_signal, signal_process),
//                        arg::U32{"pid"}, arg::Bool{"force"}));
//
// Listing runs one command line as the login user: procps' `ps -eo` with the columns we want,
// or, where `ps` has no such form (BusyBox), `ps aux`, whose header names the columns. The first
// line of the output says which form follows; read_processes turns the rest into rows and never
// fails. Signalling runs `kill` as the login user and repeats it as root only when the server
// refused it for lack of permission.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/page.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string user;
  double cpu_percent = 0.0;
  double memory_percent = 0.0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t runtime_seconds = 0;  // 0 where `ps` cannot tell (the `ps aux` form)
  std::string command;

  bool operator==(const ProcessInfo&) const = default;
};
Json to_json(const ProcessInfo& process);

// The command line that lists the window's rows (and one more), in either form.
[[nodiscard]] std::string processes_command_line(const PageWindow& window);

// The first line names the form ("quillmere-eo" or "quillmere-aux"); the rows follow.
[[nodiscard]] std::vector<ProcessInfo> read_processes(std::string_view output);

// `get_processes`: a page of processes. A `ps` pipeline that exits non-zero fails the command.
[[nodiscard]] Result<Page<ProcessInfo>> get_processes(ServerCall& call, std::uint64_t offset,
                                                      std::uint64_t limit);

// `signal_process`: TERM, or KILL when `force`. PID 0 (the caller's whole process group) is
// refused before connecting.
[[nodiscard]] Result<> check_signal(std::uint32_t pid, bool force);
[[nodiscard]] Result<> signal_process(ServerCall& call, std::uint32_t pid, bool force);

}  // namespace qm
