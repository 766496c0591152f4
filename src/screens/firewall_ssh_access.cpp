/*
 * Decides from rule text alone whether one SSH connection would still get in, without running any
 * command. parse_ssh_connection builds the endpoint first; ufw_lets_in or firewalld_lets_in then
 * walks the rules and holds them up against it. Both rest on the same small matchers: ports_cover
 * for port lists and address_in_network for addresses, which compares 16-byte forms so that IPv4
 * and IPv6 share one path. Nothing is kept between calls, but much of the parsing hands out
 * string_views into the caller's text, which must stay alive until the matching is done.
 */
#include "screens/firewall_ssh_access.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/script_output.h"
#include "core/text.h"

namespace qm {
namespace {

// An address as 16 bytes; IPv4 addresses (and IPv4-mapped ones) sit in the last 4 after the
// ::ffff: prefix, so that one comparison serves both families.
struct Address {
  std::array<unsigned char, 16> bytes{};
  // Without this flag a short IPv6 prefix such as ::/8 would take in IPv4 addresses through their
  // leading zero bytes.
  bool v4 = false;
};

std::optional<Address> parse_address(std::string_view text) {
  // inet_pton reads up to a NUL, which a string_view does not promise to have.
  const std::string copy(text);
  Address address;
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    address.v4 = true;
    address.bytes[10] = address.bytes[11] = 0xff;
    // in_addr is in network byte order, so the most significant byte lands first, as
    // prefix_matches needs.
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(address.bytes.data(), &v6, 16);
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  address.v4 = std::equal(kMapped.begin(), kMapped.end(), address.bytes.begin());
  return address;
}

bool prefix_matches(const Address& a, const Address& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // The cast drops what the shift pushes above the byte: take 4 gives 0xff0, cut to 0xf0.
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// "22", "25,587", "6000:6007" (UFW) or "6000-6007" (firewalld); "any" covers every port.
bool ports_cover(std::string_view list, std::uint16_t port) {
  if (list == "any") return true;
  for (auto item : split_fields(list, ',')) {
    const auto dash = item.find_first_of(":-");
    // Without a separator, substr(0, npos) is the whole item and high repeats low, so "22" becomes
    // the range 22 to 22.
    const auto low = parse_number<std::uint32_t>(item.substr(0, dash));
    const auto high =
        dash == std::string_view::npos ? low : parse_number<std::uint32_t>(item.substr(dash + 1));
    // Both ends are inclusive. An item that does not parse is passed over and the remaining ones
    // still count.
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}

bool is_any_network(std::string_view network) {
  return network == "0.0.0.0/0" || network == "::/0" || network == "any";
}

// --- UFW ---

enum class Verdict { None, Allow, Block };

// One "### tuple ###" line: action proto dport dst sport src [dapp sapp] direction [comment=...].
Verdict ufw_rule_verdict(std::string_view line, const SshEndpoint& endpoint) {
  std::vector<std::string_view> tokens;
  // The search starts at 3 to step over the opening ###; the closing one is found at 10, so the
  // rule's words begin after position 13.
  for (auto token : split_words(line.substr(line.find("###", 3) + 3))) {
    // Dropping the comment keeps the direction as the last token and the token count meaningful.
    if (!token.starts_with("comment=")) tokens.push_back(token);
  }
  // The two optional application fields sit between source and direction, so tokens 0 to 5 keep
  // their places and the direction is read from the back.
  if (tokens.size() != 7 && tokens.size() != 9) return Verdict::None;
  const std::string_view action = tokens[0].substr(0, tokens[0].find('_'));  // allow_log → allow
  const std::string_view direction = tokens.back();
  // Only the start of the direction is tested, so a rule bound to an interface, such as in_eth0,
  // gets past this line and is sorted out below.
  if (action.starts_with("route:") || !direction.starts_with("in")) return Verdict::None;
  if (tokens[1] != "any" && tokens[1] != "tcp") return Verdict::None;
  if (!ports_cover(tokens[2], endpoint.server_port)) return Verdict::None;
  if (!address_in_network(endpoint.server_address, tokens[3])) return Verdict::None;
  if (!address_in_network(endpoint.client_address, tokens[5])) return Verdict::None;
  // Narrower than "every interface, every client port": it may or may not be this connection.
  const bool narrower = direction != "in" || tokens[4] != "any";
  // An unsure allow yields None rather than Allow, so a later deny or the default policy can still
  // decide.
  if (action == "allow" || action == "limit") return narrower ? Verdict::None : Verdict::Allow;
  if (action == "deny" || action == "reject") return Verdict::Block;
  return Verdict::None;
}

// --- firewalld ---

struct RichRule {
  // An empty family, source, port or service means the rule did not name one, and
  // rich_rule_matches then skips that test.
  std::string family;
  std::string source;
  bool source_inverted = false;
  std::string port;
  std::string protocol;
  std::string service;
  std::string action;  // accept, reject, drop, mark
};

// `key="value"` or key=value.
std::string attribute(std::string_view token, std::string_view key) {
  // The size test comes before the index, so a token equal to the key alone cannot be read past
  // its end. An empty result covers both a different key and an empty value.
  if (!token.starts_with(key) || token.size() <= key.size() || token[key.size()] != '=') return {};
  std::string_view value = token.substr(key.size() + 1);
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

RichRule parse_rich_rule(std::string_view text) {
  RichRule rule;
  std::string_view element;
  for (auto token : split_words(text)) {
    if (token == "source" || token == "destination" || token == "port" || token == "service" ||
        token == "log" || token == "audit" || token == "limit") {
      // Elements whose attributes are not stored, such as log, still replace the current one, so
      // their attributes are not taken for those of the source or port before them.
      element = token;
    } else if (token == "accept" || token == "reject" || token == "drop" || token == "mark") {
      rule.action = std::string(token);
    } else if (token == "NOT" && element == "source") {
      rule.source_inverted = true;
    } else if (auto family = attribute(token, "family"); !family.empty()) {
      // Family belongs to the rule itself, so it is read whatever the current element is.
      rule.family = family;
    } else if (element == "source") {
      if (auto address = attribute(token, "address"); !address.empty()) rule.source = address;
    } else if (element == "port") {
      if (auto port = attribute(token, "port"); !port.empty()) rule.port = port;
      if (auto protocol = attribute(token, "protocol"); !protocol.empty()) rule.protocol = protocol;
    } else if (element == "service") {
      if (auto name = attribute(token, "name"); !name.empty()) rule.service = name;
    }
  }
  return rule;
}

struct Zone {
  std::string target;
  std::vector<std::string> services;
  std::vector<std::string> ports;
  std::vector<RichRule> rich_rules;
};

Zone parse_zone(std::string_view listing) {
  Zone zone;
  bool in_rich_rules = false;
  for (auto line : split_lines(listing)) {
    const std::string text = trim(line);
    // Rule lines are taken before the colon split, since an IPv6 address inside a rule contains
    // colons of its own.
    if (in_rich_rules && text.starts_with("rule ")) {
      zone.rich_rules.push_back(parse_rich_rule(text));
      continue;
    }
    // The first line that is not a rule ends the section and is then read as an ordinary key line.
    in_rich_rules = false;
    const auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(text).substr(0, colon);
    const std::string_view value = std::string_view(text).substr(colon + 1);
    if (key == "target") zone.target = trim(value);
    if (key == "services") {
      // text lives for one pass of the loop only, so the zone keeps its own strings instead of
      // views.
      for (auto word : split_words(value)) zone.services.emplace_back(word);
    }
    if (key == "ports") {
      for (auto word : split_words(value)) zone.ports.emplace_back(word);
    }
    if (key == "rich rules") in_rich_rules = true;
  }
  return zone;
}

// "22/tcp" entries.
bool port_entries_cover(const std::vector<std::string_view>& entries, std::uint16_t port) {
  for (auto entry : entries) {
    const auto slash = entry.find('/');
    if (slash == std::string_view::npos) continue;
    // The part before the slash may be a range: 6000-6007/tcp covers 6003, while 22/udp never
    // admits SSH.
    if (entry.substr(slash + 1) == "tcp" && ports_cover(entry.substr(0, slash), port)) return true;
  }
  return false;
}

std::vector<std::string_view> ports_of_service(std::string_view service_ports,
                                               std::string_view name) {
  // The first line with this name wins. An unknown service gives an empty list and so covers no
  // port.
  for (auto line : split_lines(service_ports)) {
    const auto fields = split_fields(line);
    if (fields.size() >= 3 && fields[0] == "service" && fields[1] == name) {
      return split_words(fields[2]);
    }
  }
  return {};
}

// Whether a rich rule speaks about this connection; `strict` (for accept rules) turns down what
// is only maybe this connection.
bool rich_rule_matches(const RichRule& rule, std::string_view service_ports,
                       const SshEndpoint& endpoint, bool strict) {
  // An IPv4-mapped client counts as IPv4 here, so it is held against ipv4 rules.
  const bool v6 = is_ipv6(endpoint.client_address);
  if (!rule.family.empty() && (rule.family == "ipv6") != v6) return false;
  if (!rule.source.empty()) {
    if (rule.source_inverted) {
      // The excluded network is not compared at all: an inverted source never proves an accept,
      // yet a deny rule with one goes on to the port test as if it applied.
      if (strict) return false;
    } else if (!address_in_network(endpoint.client_address, rule.source)) {
      return false;
    }
  }
  // A port takes precedence over a service. With neither, the rule matches on family and source
  // alone.
  if (!rule.port.empty()) {
    if (rule.protocol != "tcp" || !ports_cover(rule.port, endpoint.server_port)) return false;
  } else if (!rule.service.empty()) {
    if (!port_entries_cover(ports_of_service(service_ports, rule.service), endpoint.server_port)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<SshEndpoint> parse_ssh_connection(std::string_view line) {
  const auto words = split_words(line);
  // The second word, the client's port, is required to be there but is neither checked nor kept.
  if (words.size() != 4) return std::nullopt;
  const auto port = parse_number<std::uint16_t>(words[3]);
  // Both addresses are proven to parse here, so later lookups on the endpoint do not fail on them.
  if (!port || !parse_address(words[0]) || !parse_address(words[2])) return std::nullopt;
  return SshEndpoint{std::string(words[0]), std::string(words[2]), *port};
}

bool is_ipv6(std::string_view address) {
  const auto parsed = parse_address(address);
  // Text that does not parse gives false, the same answer as an IPv4 address.
  return parsed && !parsed->v4;
}

bool address_in_network(std::string_view address, std::string_view network) {
  // This must come before parsing, because "any" is not an address.
  if (is_any_network(network)) return true;
  const auto slash = network.find('/');
  const auto base = parse_address(network.substr(0, slash));
  const auto candidate = parse_address(address);
  if (!base || !candidate || base->v4 != candidate->v4) return false;
  // A bare address keeps all 128 bits and so matches only itself.
  unsigned bits = 128;
  if (slash != std::string_view::npos) {
    const auto length = parse_number<unsigned>(network.substr(slash + 1));
    if (!length || *length > (base->v4 ? 32u : 128u)) return false;
    // IPv4 sits in the last four bytes, so its prefix is counted after the 96 fixed bits: /24
    // becomes 120.
    bits = base->v4 ? *length + 96 : *length;
  }
  return prefix_matches(*base, *candidate, bits);
}

bool ufw_lets_in(std::string_view rules, std::string_view default_policy,
                 const SshEndpoint& endpoint) {
  for (auto line : split_lines(rules)) {
    if (!line.starts_with("### tuple ###")) continue;
    // None moves on to the next rule; the other two verdicts end the search, which makes the order
    // of the lines matter.
    switch (ufw_rule_verdict(line, endpoint)) {
      case Verdict::Allow:
        return true;
      case Verdict::Block:
        return false;
      case Verdict::None:
        break;
    }
  }
  return default_policy.find("ACCEPT") != std::string_view::npos;
}

bool firewalld_lets_in(std::string_view zone_listing, std::string_view service_ports,
                       const SshEndpoint& endpoint) {
  const Zone zone = parse_zone(zone_listing);
  // A full pass for denials runs first, so a drop rule wins even when it is listed after an accept
  // rule.
  for (const auto& rule : zone.rich_rules) {
    if ((rule.action == "reject" || rule.action == "drop") &&
        rich_rule_matches(rule, service_ports, endpoint, false)) {
      return false;
    }
  }
  for (const auto& service : zone.services) {
    if (port_entries_cover(ports_of_service(service_ports, service), endpoint.server_port)) {
      return true;
    }
  }
  // These views point into zone.ports, which stays unchanged until the function returns.
  std::vector<std::string_view> ports(zone.ports.begin(), zone.ports.end());
  if (port_entries_cover(ports, endpoint.server_port)) return true;
  for (const auto& rule : zone.rich_rules) {
    if (rule.action == "accept" && rich_rule_matches(rule, service_ports, endpoint, true)) {
      return true;
    }
  }
  // Other targets, including default, do not admit the connection.
  return zone.target == "ACCEPT";
}

}  // namespace qm
