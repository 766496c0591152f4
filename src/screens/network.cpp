/*
 * Lists the server's TCP and UDP sockets one page at a time. get_ports runs whichever tool the
 * capabilities name, lets sed cut the page out on the server, and feeds the remaining lines to the
 * row reader for that tool. Both readers split on whitespace and fill the same PortInfo, so
 * to_json and the page need not know which tool was used.
 */
#include "screens/network.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/script_output.h"

namespace qm {
namespace {

// An em dash, shown as the state of sockets that have none.
constexpr std::string_view kNoState = "\u2014";
// The states net-tools and BusyBox print for TCP; a UDP row has none and goes on with the
// process column.
constexpr std::array<std::string_view, 12> kNetstatStates = {
    "LISTEN",    "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE_WAIT",  "LAST_ACK", "CLOSING",  "CLOSED",    "UNKNOWN"};

// The digits right after `pid=` in ss's users:(("sshd",pid=66,fd=3)),(...).
std::optional<std::uint32_t> pid_after_marker(std::string_view process) {
  // When several processes share a socket, only the first one's pid is taken.
  const auto at = process.find("pid=");
  if (at == std::string_view::npos) return std::nullopt;
  const auto digits = process.substr(at + 4);
  // min turns npos, meaning digits to the very end, into the length. "66,fd=3" gives 66.
  const auto end = std::min(digits.find_first_not_of("0123456789"), digits.size());
  return parse_number<std::uint32_t>(digits.substr(0, end));
}

// netstat prints "66/sshd: /usr/sbin/", or "-" where it may not look.
std::optional<std::uint32_t> netstat_pid(std::string_view process) {
  if (process.find("pid=") != std::string_view::npos) return pid_after_marker(process);
  // Cutting at the slash and then at the first non-digit leaves 66 here, while "-" leaves no
  // digits to parse.
  const auto before_slash = process.substr(0, process.find('/'));
  const auto end = std::min(before_slash.find_first_not_of("0123456789"), before_slash.size());
  return parse_number<std::uint32_t>(before_slash.substr(0, end));
}

std::optional<PortInfo> ss_row(std::string_view line) {
  // The columns are protocol, state, two queue counts, local address, peer address and process, so
  // tokens 2 and 3 are skipped.
  const auto tokens = split_words(line);
  if (tokens.size() < 5) return std::nullopt;
  PortInfo port;
  port.protocol = tokens[0];
  port.state = tokens[1];
  port.local_address = tokens[4];
  port.remote_address = tokens.size() > 5 ? tokens[5] : tokens[4];
  // A process column may contain spaces and is put back together from all the words that remain.
  port.process = join_words(tokens, 6);
  port.pid = pid_after_marker(port.process);
  return port;
}

std::optional<PortInfo> netstat_row(std::string_view line) {
  const auto tokens = split_words(line);
  if (tokens.size() < 5 || !(tokens[0].starts_with("tcp") || tokens[0].starts_with("udp"))) {
    return std::nullopt;
  }
  const bool has_state =
      tokens.size() > 5 && std::ranges::find(kNetstatStates, tokens[5]) != kNetstatStates.end();
  PortInfo port;
  port.protocol = tokens[0];
  port.state = has_state ? tokens[5] : kNoState;
  port.local_address = tokens[3];
  port.remote_address = tokens[4];
  port.process = join_words(tokens, has_state ? 6 : 5);
  port.pid = netstat_pid(port.process);
  return port;
}

// Lines the reader turns down are dropped silently, so a page can hold fewer rows than lines were
// read.
template <class ReadRow>
std::vector<PortInfo> read_rows(std::string_view output, ReadRow read_row) {
  std::vector<PortInfo> rows;
  for (auto line : split_lines(output)) {
    if (auto row = read_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

Json to_json(const PortInfo& port) {
  Json json = Json::object();
  json["protocol"] = port.protocol;
  json["state"] = port.state;
  json["localAddress"] = port.local_address;
  json["remoteAddress"] = port.remote_address;
  json["process"] = port.process;
  // An unknown pid is sent as null, so the key is there either way.
  json["pid"] = port.pid ? Json(*port.pid) : Json(nullptr);
  return json;
}

std::vector<PortInfo> read_ss_rows(std::string_view output) {
  return read_rows(output, ss_row);
}

std::vector<PortInfo> read_netstat_rows(std::string_view output) {
  return read_rows(output, netstat_row);
}

Result<Page<PortInfo>> get_ports(ServerCall& call, std::uint64_t offset, std::uint64_t limit) {
  const auto capabilities = TRY(call.capabilities());
  if (!capabilities.network_tool) {
    return fail("No supported network socket tool is available on this server");
  }
  // The same window selects the lines in sed and goes to make_page, so the two must not drift
  // apart.
  const PageWindow window = page_window(offset, limit);
  const std::string& tool = *capabilities.network_tool;
  if (tool == "ss") {
    // -H leaves out the heading, so the line numbers need no offset here, unlike in the netstat
    // branch.
    const auto output = TRY(call.run(fmt::format("ss -H -tunap 2>/dev/null | sed -n '{},{}p'",
                                                 window.first_line(), window.last_line())));
    return make_page(read_ss_rows(output.stdout_text), window);
  }
  if (tool == "netstat") {
    // Two lines of headings come first.
    const auto output = TRY(call.run(fmt::format("netstat -tunap 2>/dev/null | sed -n '{},{}p'",
                                                 window.first_line(2), window.last_line(2))));
    return make_page(read_netstat_rows(output.stdout_text), window);
  }
  return fail(fmt::format("Unsupported network tool: {}", tool));
}

}  // namespace qm
