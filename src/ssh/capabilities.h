// What a server offers — init system, package manager, container engines, sudo, journal access,
// socket tool, core utilities, root login — found once per cached connection by one short probe.
//
//   auto caps = TRY(get_capabilities(connection));   // probes only the first time
//
// The dashboard's overview script prints the same lines in one of its sections; it parses them
// with parse_capabilities, keeps them with replace_capabilities and reports them to the page in a
// ConnectionSummary:
//
//   auto summary = summarize_connection(server_id, hostname, kernel, caps, now_text());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace qm {

struct Connection;

struct ServerCapabilities {
  std::optional<std::string> distro;
  std::optional<std::string> package_manager;
  std::optional<std::string> init_system;
  bool systemd = false;
  bool docker = false;
  bool podman = false;
  bool sudo = false;
  std::optional<std::string> network_tool;
  bool journalctl = false;
  bool logread = false;
  bool cron = false;
  std::string architecture = "unknown";
  std::string coreutils_variant = "POSIX/other";
  bool root = false;

  bool operator==(const ServerCapabilities&) const = default;
};
Json to_json(const ServerCapabilities& capabilities);

// What the page shows about a connected server.
struct ConnectionSummary {
  std::string server_id;
  std::string hostname;
  std::string os;
  std::string kernel;
  std::string architecture;
  ServerCapabilities capabilities;
  std::string connected_at;  // time text

  bool operator==(const ConnectionSummary&) const = default;
};
Json to_json(const ConnectionSummary& summary);

// The summary of a server with these capabilities: the distribution names the operating system
// ("Linux" when the server named none) and the architecture is the one the capabilities carry.
ConnectionSummary summarize_connection(std::string server_id, std::string hostname,
                                       std::string kernel, ServerCapabilities capabilities,
                                       std::string connected_at);

// The probe: one line for the login user's shell that prints "key<TAB>value" lines.
std::string_view capabilities_probe();

// Reads probe output; never fails (missing lines leave the defaults).
ServerCapabilities parse_capabilities(std::string_view output);

// The connection's kept copy, or the result of running the probe (then kept).
[[nodiscard]] Result<ServerCapabilities> get_capabilities(Connection& connection);
void replace_capabilities(Connection& connection, ServerCapabilities capabilities);

}  // namespace qm
