/*
 * Reads and changes a server's firewall by running command lines over a ServerCall. Both commands
 * start by detecting the provider and this connection's SSH endpoint, and nothing is remembered
 * between calls. Reading runs the provider's status command and turns its text into a snapshot. A
 * change is first checked into a FirewallChange without contacting the server, then turned into
 * one command line that runs with privileges. Enabling has an extra step before that: the saved
 * rules are read, and the change is refused unless they let this connection's port in.
 */
#include "screens/firewall.h"

#include <fmt/format.h>

#include <utility>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "screens/firewall_ssh_access.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// The provider on the first line, this connection's SSH_CONNECTION on the second. A Debian
// user's PATH has no /usr/sbin, where ufw lives.
constexpr std::string_view kDetectLine =
    "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\"; if command -v ufw >/dev/null 2>&1; then "
    "echo ufw; elif command -v firewall-cmd >/dev/null 2>&1; then echo firewalld; else echo; fi; "
    "printf '%s\\n' \"$SSH_CONNECTION\"";
// The C locale keeps ufw's words in English, which read_firewall_status relies on when it looks
// for "status: active".
constexpr std::string_view kUfwStatusLine = "LC_ALL=C ufw status numbered";
// The state has to print first: read_firewall_status takes line one as the state and the rest as
// rules.
constexpr std::string_view kFirewalldStatusLine =
    "firewall-cmd --state 2>/dev/null; firewall-cmd --list-all 2>/dev/null";
constexpr std::string_view kSectionMarker = "__QUILLMERE_FIREWALL_V1__";

// Without an endpoint the snapshot has no SSH port, and enabling is refused.
struct Detected {
  std::string provider;  // empty when neither tool is installed
  std::optional<SshEndpoint> endpoint;
};

// With neither tool installed the detection line still prints an empty first line, so the
// connection stays on the second. When both are installed, ufw wins because it is looked for
// first.
Result<Detected> detect(ServerCall& call) {
  const auto output = TRY(call.run_checked(kDetectLine));
  const auto lines = split_lines(output.stdout_text);
  Detected detected;
  if (!lines.empty()) detected.provider = trim(lines[0]);
  if (lines.size() > 1) detected.endpoint = parse_ssh_connection(lines[1]);
  return detected;
}

// Accepts hex digits, dot, colon and slash, none of which can end a shell word or a quoted string.
// Only characters are checked, not whether they form an address.
bool is_source_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
         c == ':' || c == '/';
}

// The rules that will apply once UFW is on: the saved user rules of the client's address family
// and the default policy for incoming traffic.
Result<bool> ufw_would_let_in(ServerCall& call, const SshEndpoint& endpoint) {
  const std::string_view rules_file =
      is_ipv6(endpoint.client_address) ? "/etc/ufw/user6.rules" : "/etc/ufw/user.rules";
  // The marker separates the two files in one output. The final true ends the line with status 0
  // even when grep finds no policy, so a missing file shows up as empty text.
  const auto output = TRY(call.privileged(fmt::format(
      "cat {} 2>/dev/null; echo {}policy; grep '^DEFAULT_INPUT_POLICY=' /etc/default/ufw "
      "2>/dev/null; true",
      rules_file, kSectionMarker)));
  const Sections sections = split_sections(output.stdout_text, kSectionMarker);
  // Lines before the first marker belong to no section: the rules file.
  const auto marker = output.stdout_text.find(kSectionMarker);
  return ufw_lets_in(std::string_view(output.stdout_text).substr(0, marker),
                     section_text(sections, "policy"), endpoint);
}

// The saved (permanent) configuration of the zone the connection's interface is in, which
// firewalld loads when it starts; firewall-offline-cmd reads it whether or not it runs.
Result<bool> firewalld_would_let_in(ServerCall& call, const SshEndpoint& endpoint) {
  // The script finds the interface holding the server's address, comparing after cutting the
  // prefix length at the slash, then that interface's zone, or the default zone if the lookup
  // fails. The zone listing gives services by name only, so the loop prints each one's ports as
  // well. Doubled braces are fmt's escape for the single ones awk needs.
  const std::string script = fmt::format(
      "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\"; "
      "address={0}; "
      "interface=$(ip -o addr show 2>/dev/null | awk -v a=\"$address\" "
      "'{{split($4, p, \"/\"); if (p[1] == a) {{print $2; exit}}}}'); "
      "zone=$(firewall-offline-cmd --get-zone-of-interface=\"$interface\" 2>/dev/null) || "
      "zone=$(firewall-offline-cmd --get-default-zone); "
      "echo {1}zone; firewall-offline-cmd --zone=\"$zone\" --list-all; "
      "echo {1}services; "
      "for service in $(firewall-offline-cmd --zone=\"$zone\" --list-services); do "
      "printf 'service\\t%s\\t%s\\n' \"$service\" \"$(firewall-offline-cmd "
      "--service=\"$service\" --get-ports)\"; done",
      shell_quote(endpoint.server_address), kSectionMarker);
  const auto output = TRY(call.privileged(script));
  const Sections sections = split_sections(output.stdout_text, kSectionMarker);
  return firewalld_lets_in(section_text(sections, "zone"), section_text(sections, "services"),
                           endpoint);
}

// Enabling is refused unless the rules let this connection's port in: otherwise the firewall
// would cut the connection and lock the person out.
Result<> check_ssh_stays_open(ServerCall& call, const Detected& detected) {
  if (!detected.endpoint) {
    return fail(
        "Quillmere could not tell which SSH port this connection uses, so it did not enable the "
        "firewall. Enable it from a terminal after allowing the SSH port.");
  }
  const SshEndpoint& endpoint = *detected.endpoint;
  // Any provider other than "ufw" is taken as firewalld here; firewall_action has already turned
  // others away. If the rules cannot be read, TRY returns that error and the firewall is not
  // enabled.
  const bool open = detected.provider == "ufw" ? TRY(ufw_would_let_in(call, endpoint))
                                               : TRY(firewalld_would_let_in(call, endpoint));
  if (open) return {};
  return fail(fmt::format(
      "The firewall does not allow SSH on port {0}/tcp, which this connection uses, so enabling "
      "it would lock you out. Allow port {0} first, then enable the firewall.",
      endpoint.server_port));
}

}  // namespace

// Works on the arguments alone and reports the first problem found. The protocol and source are
// checked for enable and disable too, although their command lines do not use them.
Result<FirewallChange> check_firewall_action(const std::string& action,
                                             const std::optional<std::int64_t>& port,
                                             const std::optional<std::string>& protocol,
                                             const std::optional<std::string>& source) {
  FirewallChange change;
  if (action == "enable") {
    change.verb = FirewallVerb::Enable;
  } else if (action == "disable") {
    change.verb = FirewallVerb::Disable;
  } else if (action == "allow") {
    change.verb = FirewallVerb::Allow;
  } else if (action == "deny") {
    change.verb = FirewallVerb::Deny;
  } else {
    return fail("Unsupported firewall action");
  }
  // A port matters only for allow and deny; with the other actions it is ignored and stays 0.
  if (change.verb == FirewallVerb::Allow || change.verb == FirewallVerb::Deny) {
    if (!port || *port < 1 || *port > 65535) return fail("Port must be between 1 and 65535");
    // The range check above means the narrowing cannot lose anything.
    change.port = static_cast<std::uint16_t>(*port);
  }
  change.protocol = protocol.value_or("tcp");
  if (change.protocol != "tcp" && change.protocol != "udp") {
    return fail("Protocol must be TCP or UDP");
  }
  if (source) {
    // Empty counts as none: the page's form leaves the field blank for "any source".
    if (!std::ranges::all_of(*source, is_source_character)) {
      return fail("Source must be an IP address or CIDR");
    }
    // all_of is true for empty text, so a blank source gets this far and leaves the field unset.
    if (!source->empty()) change.source = *source;
  }
  return change;
}

// Inserts the values of the change as they are, so the change has to come from
// check_firewall_action. Every provider but "ufw" gets firewalld commands.
std::string firewall_command_line(std::string_view provider, const FirewallChange& change) {
  const bool allow = change.verb == FirewallVerb::Allow;
  const std::string_view verb = allow ? "allow" : "deny";
  if (provider == "ufw") {
    switch (change.verb) {
      case FirewallVerb::Enable:
        // Without --force, ufw may ask for confirmation when enabled over SSH, and nobody is there
        // to answer.
        return "ufw --force enable";
      case FirewallVerb::Disable:
        return "ufw disable";
      default:
        if (change.source) {
          return fmt::format("ufw {} from {} to any port {} proto {}", verb, *change.source,
                             change.port, change.protocol);
        }
        // Allowing port 80 over TCP gives "ufw allow 80/tcp".
        return fmt::format("ufw {} {}/{}", verb, change.port, change.protocol);
    }
  }
  switch (change.verb) {
    case FirewallVerb::Enable:
      return "systemctl enable --now firewalld";
    case FirewallVerb::Disable:
      return "systemctl disable --now firewalld";
    default:
      if (change.source) {
        // firewalld refuses a rich rule with a source but no family (MISSING_FAMILY).
        const std::string_view family =
            change.source->find(':') == std::string::npos ? "ipv4" : "ipv6";
        // Single quotes carry the rule's own double quotes through the shell. --permanent changes
        // only the saved configuration, so the reload is needed to make it take effect, and &&
        // skips the reload when saving failed.
        return fmt::format(
            "firewall-cmd --permanent --add-rich-rule='rule family=\"{}\" source address=\"{}\" "
            "port port=\"{}\" protocol=\"{}\" {}' && firewall-cmd --reload",
            family, *change.source, change.port, change.protocol, allow ? "accept" : "drop");
      }
      // Without a source, deny takes the port out of the zone's open ports, for example
      // "--remove-port=80/tcp"; with a source it adds a drop rule instead.
      return fmt::format("firewall-cmd --permanent --{}-port={}/{} && firewall-cmd --reload",
                         allow ? "add" : "remove", change.port, change.protocol);
  }
}

FirewallSnapshot read_firewall_status(std::string_view provider, std::string_view output) {
  FirewallSnapshot snapshot;
  snapshot.provider = std::string(provider);
  const auto lines = split_lines(output);
  // Empty output gives a disabled firewall without rules, with the provider still filled in.
  if (lines.empty()) return snapshot;
  const std::string first = trim(lines[0]);
  // The whole line must match, so "not running" does not count as "running".
  snapshot.enabled =
      provider == "ufw" ? to_lower_ascii(first) == "status: active" : first == "running";
  // Blank lines are dropped; every other line is kept as a rule, table headings included.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string rule = trim(lines[i]);
    if (!rule.empty()) snapshot.rules.push_back(std::move(rule));
  }
  return snapshot;
}

Json to_json(const FirewallSnapshot& s) {
  Json json = Json::object();
  json["provider"] = s.provider ? Json(*s.provider) : Json(nullptr);
  json["enabled"] = s.enabled;
  json["rules"] = s.rules;
  json["sshPort"] = s.ssh_port ? Json(*s.ssh_port) : Json(nullptr);
  return json;
}

// Without a provider no status command runs, and the snapshot says none and disabled, though it
// can still carry the SSH port.
Result<FirewallSnapshot> get_firewall(ServerCall& call) {
  const Detected detected = TRY(detect(call));
  FirewallSnapshot snapshot;
  if (detected.provider == "ufw") {
    snapshot = read_firewall_status("ufw", TRY(call.privileged(kUfwStatusLine)).stdout_text);
  } else if (!detected.provider.empty()) {
    auto output = TRY(call.run(kFirewalldStatusLine)).stdout_text;
    // firewalld's D-Bus policy often keeps other users from even its state ("Authorization
    // failed" and nothing on standard output); root can always read it.
    if (output.empty())
      output = TRY(call.privileged(std::string(kFirewalldStatusLine) + "; true")).stdout_text;
    snapshot = read_firewall_status("firewalld", output);
  }
  // Set last because read_firewall_status returns a fresh snapshot, which would overwrite a port
  // stored earlier.
  if (detected.endpoint) snapshot.ssh_port = detected.endpoint->server_port;
  return snapshot;
}

Result<> firewall_action(ServerCall& call, const FirewallChange& change) {
  const Detected detected = TRY(detect(call));
  // Needed before building the command, since firewall_command_line would give firewalld commands
  // for an empty provider.
  if (detected.provider != "ufw" && detected.provider != "firewalld") {
    return fail("Neither UFW nor firewalld is installed");
  }
  // Has to come before the change: once the firewall is on, this connection may no longer be there
  // to undo it.
  if (change.verb == FirewallVerb::Enable) TRY(check_ssh_stays_open(call, detected));
  TRY(call.privileged(firewall_command_line(detected.provider, change)));
  return {};
}

}  // namespace qm
