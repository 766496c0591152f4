// The container platform's Compose side: the Compose files found on a server with what their
// Compose tool says about them, and the operations on one project (up, down, restart, pull,
// rebuild, logs, exec, scale). Nothing is kept between calls: every listing searches the server
// again and every operation picks the Compose tool on the server inside its own command line.
//
//   d.add(server_command("get_compose_projects", state, get_compose_projects));
//
// Discovery is one script (compose.sh beside this file). An operation is one line that runs
// "docker compose", else docker-compose, else podman-compose with -f and the quoted file path.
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

struct ComposeProject {
  std::string name;
  std::string path;
  std::vector<std::string> services;
  std::uint64_t running = 0;
  std::vector<std::string> topology;     // "web → db"
  std::vector<std::string> environment;  // "web: TOKEN", never a value

  bool operator==(const ComposeProject&) const = default;
};
Json to_json(const ComposeProject& project);

// The discovery script (compose.sh beside this file) as it is sent.
[[nodiscard]] std::string_view compose_discovery_script();

// The discovery script's output; never fails (what it cannot read is left out).
[[nodiscard]] std::vector<ComposeProject> read_compose_projects(std::string_view output);
// The project name for a Compose file path: the folder holding it, else "compose".
[[nodiscard]] std::string compose_project_name(std::string_view path);

// The one line that runs the server's Compose tool on `path` (quoted here) with `arguments`.
[[nodiscard]] std::string compose_command_line(std::string_view path, std::string_view arguments);

[[nodiscard]] Result<std::vector<ComposeProject>> get_compose_projects(ServerCall& call);

struct ComposeAction {
  std::string path;  // untrimmed
  std::string action;
  std::optional<std::string> service;
  std::optional<std::string> command;
  std::uint32_t lines = 300;
  std::optional<std::string> since;  // as it goes on the command line
};
[[nodiscard]] Result<ComposeAction> check_compose_action(const std::string& path,
                                                         const std::string& action,
                                                         const std::optional<std::string>& service,
                                                         const std::optional<std::string>& command,
                                                         std::optional<std::uint32_t> lines,
                                                         const std::optional<std::string>& since);
// The Compose arguments of every action but exec, which needs the shell found on the server.
[[nodiscard]] Result<std::string> compose_arguments(const ComposeAction& action);
[[nodiscard]] Result<std::string> compose_action(ServerCall& call, const ComposeAction& action);

}  // namespace qm
