// The firewall tab of the administration view (ui/js/views/administration.js): which host
// firewall the server uses (UFW or firewalld), whether it is on, its rules as the tool prints
// them, and the four changes — enable, disable, allow or deny a port, optionally for one source.
//
//   d.add(server_command("get_firewall", state, get_firewall));
//   d.add(server_command("firewall_action", state, checked(check_firewall_action, firewall_action),
//                        arg::String{"action"}, arg::OptionalInteger{"port"},
//                        arg::OptionalString{"protocol"}, arg::OptionalString{"source"}));
//
// Detection runs as the login user with the sbin folders on PATH (ufw lives in /usr/sbin, which
// a Debian user's PATH lacks). Reading UFW's rules and every change run as root.
//
// Enabling a firewall that has no rule for the SSH port this very connection came in on would
// cut the connection and lock the person out, so firewall_action first reads the rules that will
// apply (firewall_ssh_access.h) and refuses, naming the port, when they would not let SSH in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

struct FirewallSnapshot {
  std::optional<std::string> provider;  // "ufw", "firewalld", or none
  bool enabled = false;
  std::vector<std::string> rules;  // the status output's lines after the first, trimmed
  // The server's port this connection came in on: a deny rule for it locks the person out.
  std::optional<std::uint16_t> ssh_port;

  bool operator==(const FirewallSnapshot&) const = default;
};
Json to_json(const FirewallSnapshot& snapshot);

enum class FirewallVerb { Enable, Disable, Allow, Deny };

// A change that passed the checks: only checked characters reach the command line.
struct FirewallChange {
  FirewallVerb verb = FirewallVerb::Enable;
  std::uint16_t port = 0;        // allow and deny only
  std::string protocol = "tcp";  // "tcp" or "udp"
  std::optional<std::string> source;

  bool operator==(const FirewallChange&) const = default;
};

// The arguments of firewall_action, checked in order before anything connects.
[[nodiscard]] Result<FirewallChange> check_firewall_action(
    const std::string& action, const std::optional<std::int64_t>& port,
    const std::optional<std::string>& protocol, const std::optional<std::string>& source);

// The command line that makes the change with "ufw" or "firewalld".
[[nodiscard]] std::string firewall_command_line(std::string_view provider,
                                                const FirewallChange& change);

// The status output of "ufw status numbered" or of "firewall-cmd --state; firewall-cmd
// --list-all", read for `provider`.
[[nodiscard]] FirewallSnapshot read_firewall_status(std::string_view provider,
                                                    std::string_view output);

[[nodiscard]] Result<FirewallSnapshot> get_firewall(ServerCall& call);
[[nodiscard]] Result<> firewall_action(ServerCall& call, const FirewallChange& change);

}  // namespace qm
