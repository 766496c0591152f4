// The firewall screen's pure half: the argument checks, the command lines, the status outputs of
// ufw and firewalld as captured on servers (tests/fixtures/firewall/), and whether the rules a
// firewall would load let this SSH connection in.
#include "screens/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "screens/firewall_ssh_access.h"
#include "unit/screens/screen_fixtures.h"

namespace qm {
namespace {

using testing::ElementsAre;

// Checks the firewall screen's decisions on plain text, with no server and no firewall involved.
// One path leads from raw arguments through check_firewall_action to a FirewallChange, which
// firewall_command_line turns into shell text for ufw or firewalld. A second path reads status
// output into an enabled flag and rule lines. The third asks whether the current SSH session would
// survive: parse_ssh_connection yields an SshEndpoint, and ufw_lets_in or firewalld_lets_in weighs
// it against the rules. Where a rule cannot be tied to the connection with certainty, the expected
// answer is that it stays out.
std::string fixture(const std::string& name) {
  return test::screen_fixture("firewall", name);
}

TEST(FirewallAction, ChecksArgumentsInOrderBeforeAnythingRuns) {
  using Port = std::optional<std::int64_t>;
  using Text = std::optional<std::string>;
  // The first four fields follow the parameter order of check_firewall_action; empty optionals
  // stand for arguments the page did not send.
  struct Case {
    std::string action;
    Port port;
    Text protocol;
    Text source;
    std::string error;
  };
  // The checks run in the order action, port, protocol, source, and the first failure gives the
  // message. Action and protocol are case-sensitive. Ports are signed 64-bit, so -22 and 65536
  // reach the range check unchanged. Enabling needs no port, but a protocol sent along is still
  // checked. The ufw command line carries the source without quotes, so blanks, quotes and
  // semicolons have to be refused here.
  const Case refused[] = {
      {"open", 22, "tcp", {}, "Unsupported firewall action"},
      {"Allow", 22, {}, {}, "Unsupported firewall action"},
      {"allow", {}, {}, {}, "Port must be between 1 and 65535"},
      {"deny", 0, {}, {}, "Port must be between 1 and 65535"},
      {"allow", 65536, {}, {}, "Port must be between 1 and 65535"},
      {"allow", -22, {}, {}, "Port must be between 1 and 65535"},
      {"allow", 22, "TCP", {}, "Protocol must be TCP or UDP"},
      {"enable", {}, "icmp", {}, "Protocol must be TCP or UDP"},
      {"allow", 22, "udp", "db.example.net", "Source must be an IP address or CIDR"},
      {"allow", 22, "tcp", "10.0.0.1; reboot", "Source must be an IP address or CIDR"},
      {"allow", 22, "tcp", "10.0.0.1' '", "Source must be an IP address or CIDR"},
  };
  for (const auto& c : refused) {
    // The -1 only marks a missing port in the failure text.
    EXPECT_EQ(check_firewall_action(c.action, c.port, c.protocol, c.source), fail(c.error))
        << c.action << " " << c.port.value_or(-1) << " " << c.source.value_or("");
  }
  // Enabling gives a default-constructed change, so the defaults of FirewallChange must keep
  // meaning "enable, from no particular source".
  EXPECT_EQ(check_firewall_action("enable", {}, {}, {}), FirewallChange{});
  EXPECT_EQ(check_firewall_action("deny", 8443, "udp", "2001:db8::/32"),
            (FirewallChange{FirewallVerb::Deny, 8443, "udp", "2001:db8::/32"}));
  // The page's blank source field means any source.
  EXPECT_EQ(check_firewall_action("allow", 80, {}, "")->source, std::nullopt);
}

TEST(FirewallAction, CommandLinesForBothProviders) {
  // Relies on the default verb being Enable, as the expected command lines below show.
  const FirewallChange enable{};
  const FirewallChange disable{FirewallVerb::Disable, 0, "tcp", {}};
  const FirewallChange allow_port{FirewallVerb::Allow, 8080, "tcp", {}};
  const FirewallChange deny_from{FirewallVerb::Deny, 53, "udp", "10.1.0.0/16"};
  const FirewallChange allow_from_v6{FirewallVerb::Allow, 443, "tcp", "2001:db8::/32"};
  // Without --force ufw may ask for confirmation, and nobody is there to answer.
  EXPECT_EQ(firewall_command_line("ufw", enable), "ufw --force enable");
  // The port 0 and the protocol in the change are left out, since disabling concerns the whole
  // firewall.
  EXPECT_EQ(firewall_command_line("ufw", disable), "ufw disable");
  EXPECT_EQ(firewall_command_line("ufw", allow_port), "ufw allow 8080/tcp");
  // A source needs ufw's long form, where port and protocol are separate words instead of 53/udp.
  EXPECT_EQ(firewall_command_line("ufw", deny_from),
            "ufw deny from 10.1.0.0/16 to any port 53 proto udp");
  EXPECT_EQ(firewall_command_line("firewalld", enable), "systemctl enable --now firewalld");
  EXPECT_EQ(firewall_command_line("firewalld", disable), "systemctl disable --now firewalld");
  // --permanent changes the stored configuration only, so the reload is what makes the port open.
  // The && skips the reload when the first command fails.
  EXPECT_EQ(firewall_command_line("firewalld", allow_port),
            "firewall-cmd --permanent --add-port=8080/tcp && firewall-cmd --reload");
  // Without a source, a denial takes the opened port away again rather than adding a drop rule.
  // With a source, as below, it becomes a rich rule that drops.
  EXPECT_EQ(firewall_command_line("firewalld", FirewallChange{FirewallVerb::Deny, 8080, "tcp", {}}),
            "firewall-cmd --permanent --remove-port=8080/tcp && firewall-cmd --reload");
  // firewalld wants the family of a source (MISSING_FAMILY otherwise).
  EXPECT_EQ(
      firewall_command_line("firewalld", deny_from),
      "firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" source "
      "address=\"10.1.0.0/16\" port port=\"53\" protocol=\"udp\" drop' && firewall-cmd --reload");
  EXPECT_EQ(firewall_command_line("firewalld", allow_from_v6),
            "firewall-cmd --permanent --add-rich-rule='rule family=\"ipv6\" source "
            "address=\"2001:db8::/32\" port port=\"443\" protocol=\"tcp\" accept' && firewall-cmd "
            "--reload");
}

TEST(FirewallStatus, UfwActiveAndInactive) {
  const auto active = read_firewall_status("ufw", fixture("ufw-active-numbered.txt"));
  EXPECT_TRUE(active.enabled);
  // The table heading and separator count as lines too: 2 + 14 numbered rules make 16, so rule [
  // 1] sits at index 2 and rule [14] at index 15. The status line itself is not among them.
  ASSERT_EQ(active.rules.size(), 16u);
  EXPECT_EQ(active.rules[0], "To                         Action      From");
  EXPECT_EQ(active.rules[2], "[ 1] 22/tcp                     ALLOW IN    Anywhere");
  EXPECT_EQ(active.rules[15], "[14] 8443/tcp                   ALLOW IN    2001:db8::/32");

  const auto ubuntu = read_firewall_status("ufw", fixture("ufw-active-ubuntu-20.04.txt"));
  EXPECT_TRUE(ubuntu.enabled);
  EXPECT_EQ(ubuntu.rules.size(), 7u);

  for (const char* name : {"ufw-inactive.txt", "ufw-inactive-ubuntu.txt"}) {
    const auto inactive = read_firewall_status("ufw", fixture(name));
    EXPECT_FALSE(inactive.enabled) << name;
    EXPECT_TRUE(inactive.rules.empty()) << name;
  }
  // Letter case does not matter, and a status line without any rules is enough to count as
  // enabled.
  EXPECT_TRUE(read_firewall_status("ufw", "STATUS: Active\n").enabled);
}

TEST(FirewallStatus, FirewalldRunningStoppedAndOlder) {
  const auto running = read_firewall_status("firewalld", fixture("firewalld-running.txt"));
  EXPECT_TRUE(running.enabled);
  // The zone's name opens the list and its last rich rule closes it, so the order of the output is
  // kept.
  EXPECT_EQ(running.rules.front(), "public");
  EXPECT_EQ(running.rules.back(),
            "rule family=\"ipv6\" source address=\"2001:db8::/32\" service name=\"https\" accept");
  EXPECT_EQ(to_json(running)["provider"], "firewalld");

  const auto stopped = read_firewall_status("firewalld", fixture("firewalld-stopped.txt"));
  EXPECT_FALSE(stopped.enabled);
  EXPECT_TRUE(stopped.rules.empty());

  const auto centos = read_firewall_status("firewalld", fixture("firewalld-centos7.txt"));
  EXPECT_TRUE(centos.enabled);
  EXPECT_EQ(centos.rules.front(), "public (active)");
  // With no rich rules in the zone, the label itself is the last line; labels are not filtered
  // out.
  EXPECT_EQ(centos.rules.back(), "rich rules:");
}

TEST(SshEndpoint, ReadsSshConnection) {
  // The text holds client address, client port, server address and server port. The endpoint keeps
  // both addresses and the server's port; 38000 is dropped.
  EXPECT_EQ(parse_ssh_connection("10.231.2.1 38000 10.231.2.2 22"),
            (SshEndpoint{"10.231.2.1", "10.231.2.2", 22}));
  EXPECT_EQ(parse_ssh_connection("2001:db8::7 51000 2001:db8::1 2222\n"),
            (SshEndpoint{"2001:db8::7", "2001:db8::1", 2222}));
  // Refused in turn: empty text, a missing server port, a port above 65535, and a port that is not
  // a number.
  for (const char* bad : {"", "10.0.0.1 1 10.0.0.2", "10.0.0.1 1 10.0.0.2 99999", "a b c d"}) {
    EXPECT_EQ(parse_ssh_connection(bad), std::nullopt) << bad;
  }
}

TEST(SshEndpoint, AddressesInNetworks) {
  EXPECT_TRUE(address_in_network("10.231.2.1", "10.231.0.0/16"));
  EXPECT_FALSE(address_in_network("10.232.2.1", "10.231.0.0/16"));
  // A network without a prefix length means that single address.
  EXPECT_TRUE(address_in_network("10.231.2.1", "10.231.2.1"));
  EXPECT_TRUE(address_in_network("::ffff:10.231.2.1", "10.0.0.0/8"));
  EXPECT_TRUE(address_in_network("2001:db8::7", "2001:db8::/32"));
  EXPECT_FALSE(address_in_network("2001:db9::7", "2001:db8::/32"));
  EXPECT_FALSE(address_in_network("10.0.0.1", "2001:db8::/32"));
  EXPECT_TRUE(address_in_network("192.0.2.1", "0.0.0.0/0"));
  // A /25 covers the last octet from 0 to 127, so .1 is inside and .129 outside.
  EXPECT_TRUE(address_in_network("192.0.2.1", "192.0.2.0/25"));
  EXPECT_FALSE(address_in_network("192.0.2.129", "192.0.2.0/25"));
  // IPv4 has 32 bits, so a /33 is invalid and matches nothing, even though the address would fit
  // the rest.
  EXPECT_FALSE(address_in_network("192.0.2.1", "192.0.2.0/33"));
}

// A user.rules file with the given tuple lines.
std::string ufw_rules(std::initializer_list<std::string_view> tuples) {
  // The "-A ..." lines are mere filler, so results must come from the "### tuple ###" lines and
  // not from the iptables rules below them.
  std::string text = "*filter\n:ufw-user-input - [0:0]\n### RULES ###\n\n";
  for (auto tuple : tuples) (text += "### tuple ### ") += std::string(tuple) + "\n-A ...\n\n";
  return text + "### END RULES ###\nCOMMIT\n";
}

TEST(UfwSshAccess, TheFirstMatchingRuleDecidesThenThePolicy) {
  const SshEndpoint ssh{"10.231.2.1", "10.231.2.2", 22};
  const SshEndpoint other_port{"10.231.2.1", "10.231.2.2", 2222};
  constexpr std::string_view kDrop = "DEFAULT_INPUT_POLICY=\"DROP\"\n";
  constexpr std::string_view kAccept = "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n";

  // Captured from a server: allow 22/tcp, a source-restricted 2222, limit 80, 443 on eth0, ...
  const std::string captured = fixture("ufw-user.rules");
  EXPECT_TRUE(ufw_lets_in(captured, kDrop, ssh));
  EXPECT_TRUE(ufw_lets_in(captured, kDrop, other_port));  // from 10.231.0.0/16
  EXPECT_FALSE(ufw_lets_in(captured, kDrop, {"192.0.2.9", "10.231.2.2", 2222}));
  EXPECT_FALSE(ufw_lets_in(captured, kDrop, {"10.231.2.1", "10.231.2.2", 6001}));  // denied range
  EXPECT_TRUE(ufw_lets_in(captured, kDrop, {"10.231.2.1", "10.231.2.2", 587}));    // port list
  EXPECT_TRUE(ufw_lets_in(captured, kDrop, {"10.231.2.1", "10.231.2.2", 80}));     // limit
  // Allowed only on eth0: this connection may come in elsewhere.
  EXPECT_FALSE(ufw_lets_in(captured, kDrop, {"10.231.2.1", "10.231.2.2", 443}));
  EXPECT_TRUE(ufw_lets_in(fixture("ufw-user6.rules"), kDrop, {"2001:db8::7", "2001:db8::1", 8443}));

  struct Case {
    std::initializer_list<std::string_view> tuples;
    std::string_view policy;
    bool open;
  };
  const Case cases[] = {
      {{}, kDrop, false},
      {{}, kAccept, true},
      {{"allow udp 22 0.0.0.0/0 any 0.0.0.0/0 in"}, kDrop, false},
      {{"allow any any 0.0.0.0/0 any 10.231.2.1 in"}, kDrop, true},
      {{"allow_log tcp 22 0.0.0.0/0 any 0.0.0.0/0 in comment=6f7073"}, kDrop, true},
      {{"deny tcp 22 0.0.0.0/0 any 0.0.0.0/0 in", "allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in"},
       kAccept,
       false},
      {{"reject any 20:30 0.0.0.0/0 any 0.0.0.0/0 in_eth0"}, kAccept, false},
      {{"allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 out"}, kDrop, false},
      {{"allow tcp 22 10.9.9.9 any 0.0.0.0/0 in"}, kDrop, false},  // to another address
      {{"route:allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in"}, kDrop, false},
      {{"allow tcp 22 0.0.0.0/0 1024:65535 0.0.0.0/0 in"}, kDrop, false},
      {{"deny tcp 22 0.0.0.0/0 any 192.0.2.0/24 in", "allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in"},
       kDrop,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ufw_lets_in(ufw_rules(c.tuples), c.policy, ssh), c.open)
        << *c.tuples.begin() << " / " << c.policy;
  }
}

TEST(FirewalldSshAccess, DenyRichRulesThenServicesPortsAndAcceptRulesThenTheTarget) {
  // One service per line, separated by tabs: the word "service", its name, its port and protocol.
  // A zone lists services by name, and this table turns the names into ports.
  const std::string services =
      "service\tssh\t22/tcp\nservice\tdhcpv6-client\t546/udp\n"
      "service\thttps\t443/tcp\n";
  const std::string captured = fixture("firewalld-running.txt");
  // The captured zone drops SSH from 192.0.2.0/24 and otherwise has the ssh service.
  EXPECT_TRUE(firewalld_lets_in(captured, services, {"10.231.3.1", "10.231.3.2", 22}));
  EXPECT_FALSE(firewalld_lets_in(captured, services, {"192.0.2.7", "10.231.3.2", 22}));
  EXPECT_TRUE(firewalld_lets_in(captured, services, {"10.231.3.1", "10.231.3.2", 8080}));
  // Nothing in the zone opens 2222, so the target has the last word.
  EXPECT_FALSE(firewalld_lets_in(captured, services, {"10.231.3.1", "10.231.3.2", 2222}));
  // https is accepted for 2001:db8::/32 by a rich rule naming the service.
  EXPECT_TRUE(firewalld_lets_in(captured, services, {"2001:db8::7", "2001:db8::1", 443}));
  EXPECT_FALSE(firewalld_lets_in(captured, services, {"2001:db9::7", "2001:db8::1", 443}));

  // Builds a zone listing in the layout of the captured one, with one value per section. An empty
  // argument leaves the section in place without entries.
  const auto zone = [](std::string_view target, std::string_view services_line,
                       std::string_view ports, std::string_view rich) {
    return "public\n  target: " + std::string(target) +
           "\n  services: " + std::string(services_line) + "\n  ports: " + std::string(ports) +
           "\n  rich rules: \n\t" + std::string(rich) + "\n";
  };
  const SshEndpoint ssh{"10.0.0.5", "10.0.0.1", 22};
  // The default target refuses what the zone does not list; the ACCEPT target in the next line
  // lets it in.
  EXPECT_FALSE(firewalld_lets_in(zone("default", "dhcpv6-client", "", ""), services, ssh));
  EXPECT_TRUE(firewalld_lets_in(zone("ACCEPT", "", "", ""), services, ssh));
  // A range includes the ports between its ends, so 20-30 covers 22. The next line fails on the
  // protocol, since SSH runs over TCP.
  EXPECT_TRUE(firewalld_lets_in(zone("default", "", "20-30/tcp", ""), services, ssh));
  EXPECT_FALSE(firewalld_lets_in(zone("default", "", "22/udp", ""), services, ssh));
  EXPECT_TRUE(firewalld_lets_in(
      zone("default", "", "", R"(rule family="ipv4" source address="10.0.0.0/24" accept)"),
      services, ssh));
  EXPECT_FALSE(firewalld_lets_in(
      zone("default", "", "", R"(rule family="ipv4" source NOT address="10.9.0.0/16" accept)"),
      services, ssh));
  // A reject rule outranks both the listed ssh service and the ACCEPT target.
  EXPECT_FALSE(firewalld_lets_in(
      zone("ACCEPT", "ssh", "", R"(rule family="ipv4" service name="ssh" reject)"), services, ssh));
  // An SSH port other than 22 is not opened by the ssh service.
  EXPECT_FALSE(
      firewalld_lets_in(zone("default", "ssh", "", ""), services, {"10.0.0.5", "10.0.0.1", 2222}));
}

}  // namespace
}  // namespace qm
