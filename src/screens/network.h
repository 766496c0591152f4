// The network sockets screen: the server's TCP and UDP sockets, listening and connected, with
// the owning process where the login user may see it, a page at a time. The page shows them in
// ui/js/views/network.js.
//
//   d.add(server_command("get_ports", state, get_ports, arg::Unsigned{"offset"},
//                        arg::Unsigned{"limit"}));
//
// The socket tool is the one the connection's capabilities name: `ss` (iproute2) or `netstat`
// (net-tools, BusyBox). Both list as the login user, so another user's sockets come without a
// process. read_ss_rows and read_netstat_rows read their outputs and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/page.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

struct PortInfo {
  std::string protocol;
  std::string state;  // "—" where netstat printed none (UDP)
  std::string local_address;
  std::string remote_address;
  std::string process;  // as printed; empty when the tool showed none
  std::optional<std::uint32_t> pid;

  bool operator==(const PortInfo&) const = default;
};
Json to_json(const PortInfo& port);

[[nodiscard]] std::vector<PortInfo> read_ss_rows(std::string_view output);
[[nodiscard]] std::vector<PortInfo> read_netstat_rows(std::string_view output);

// `get_ports`: a page of sockets. Fails without running anything when the server has neither
// tool.
[[nodiscard]] Result<Page<PortInfo>> get_ports(ServerCall& call, std::uint64_t offset,
                                               std::uint64_t limit);

}  // namespace qm
