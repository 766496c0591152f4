// Whether a firewall's rules let this SSH connection's port in: the check firewall_action runs
// before it switches a firewall on.
//
//   const auto endpoint = parse_ssh_connection(ssh_connection_variable);  // "$SSH_CONNECTION"
//   if (!ufw_lets_in(user_rules, default_policy, *endpoint)) ... refuse
//
// The answers err on the side of "no": a rule that admits SSH only on one interface or from
// one source port proves nothing, while such a deny rule counts as blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Both ends of the connection, as sshd tells the session in SSH_CONNECTION
// ("client-address client-port server-address server-port").
struct SshEndpoint {
  std::string client_address;
  std::string server_address;
  std::uint16_t server_port = 22;

  bool operator==(const SshEndpoint&) const = default;
};
[[nodiscard]] std::optional<SshEndpoint> parse_ssh_connection(std::string_view line);

// Whether `address` lies in `network` ("10.0.0.0/8", "2001:db8::/32", a bare address); an
// IPv4-mapped IPv6 address counts as its IPv4 address.
[[nodiscard]] bool address_in_network(std::string_view address, std::string_view network);
[[nodiscard]] bool is_ipv6(std::string_view address);

// UFW: `rules` holds /etc/ufw/user.rules (user6.rules for an IPv6 client), whose "### tuple ###"
// comments list the rules in order; the first rule that matches decides, and without one the
// DEFAULT_INPUT_POLICY line of /etc/default/ufw does.
[[nodiscard]] bool ufw_lets_in(std::string_view rules, std::string_view default_policy,
                               const SshEndpoint& endpoint);

// firewalld: `zone` is `--list-all` of the zone the connection's interface uses; `service_ports`
// holds "service<TAB>name<TAB>ports" lines for its services. Deny rich rules come first, then
// services, ports and accept rich rules, then the zone's target.
[[nodiscard]] bool firewalld_lets_in(std::string_view zone, std::string_view service_ports,
                                     const SshEndpoint& endpoint);

}  // namespace qm
