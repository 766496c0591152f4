// What a server offers — init system, package manager, container engines, sudo, journal access,
// socket tool, core utilities, root login — found once per cached connection by one short probe
// (capabilities.sh beside this file, one line for the login user's shell).
//
//   auto caps = TRY(call.capabilities());   // probes only the first time (ssh/server_call.h)
//
// The dashboard's overview script runs the same probe in one of its sections; it parses the
// section with parse_capabilities, keeps the result with call.keep_capabilities and reports it
// to the page in a ConnectionSummary:
//
//   auto summary = summarize_connection(server_id, hostname, kernel, caps, now_text());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.h"

namespace qm {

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

}  // namespace qm
