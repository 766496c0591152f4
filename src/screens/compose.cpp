#include "screens/compose.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "embedded/screens/compose.sh.h"
#include "screens/containers.h"
#include "ssh/failure_text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModeMarker = "__QUILLMERE_COMPOSE_MODE__\t";
constexpr std::string_view kProjectMarker = "__QUILLMERE_COMPOSE_PROJECT__\t";
constexpr std::string_view kServicesMarker = "__QUILLMERE_COMPOSE_SERVICES__";
constexpr std::string_view kConfigMarker = "__QUILLMERE_COMPOSE_CONFIG__";
constexpr std::string_view kRunningMarker = "__QUILLMERE_COMPOSE_RUNNING__";
constexpr std::size_t kDiscoveryCap = 16'777'216;
constexpr auto kDiscoveryTimeout = 150s;
constexpr std::size_t kProbeCap = 65'536;
constexpr auto kShortTimeout = 35s;
constexpr auto kLongTimeout = 300s;

constexpr std::array<std::string_view, 8> kActions = {"up",      "down", "restart", "pull",
                                                      "rebuild", "logs", "exec",    "scale"};

struct RawProject {
  std::string path;
  std::string services;
  std::string config;
  std::string running;
};

// A plain (unquoted) YAML scalar as YAML 1.2's core schema reads it: null, a boolean, a number, or
// else a string. Quoted scalars are always strings.
Json yaml_scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() != "?") return text;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (const auto whole = parse_number<std::int64_t>(text)) return *whole;
  if (const auto real = parse_number<double>(text)) return *real;
  return text;
}

// A YAML node as JSON: mappings as objects, sequences as arrays, scalars by yaml_scalar.
Json yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json object = Json::object();
      for (const auto& member : node) {
        if (!member.first.IsScalar()) continue;
        object[member.first.Scalar()] = yaml_to_json(member.second);
      }
      return object;
    }
    case YAML::NodeType::Sequence: {
      Json array = Json::array();
      for (const auto& element : node) array.push_back(yaml_to_json(element));
      return array;
    }
    case YAML::NodeType::Scalar:
      return yaml_scalar(node);
    default:
      return nullptr;
  }
}

// The configuration text as JSON, else as one YAML document; null when it is neither.
Json parse_configuration(const std::string& text) {
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_discarded()) return json;
  try {
    const auto documents = YAML::LoadAll(text);
    if (documents.size() == 1) return yaml_to_json(documents.front());
  } catch (const YAML::Exception&) {
  }
  return nullptr;
}

void sort_unique(std::vector<std::string>& values) {
  std::ranges::sort(values);
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Dependency edges and variable names of every service; values are never read.
void read_configuration(const Json& config, ComposeProject& project) {
  if (!config.is_object()) return;
  const auto services = config.find("services");
  if (services == config.end() || !services->is_object()) return;
  for (const auto& [name, definition] : services->items()) {
    if (!definition.is_object()) continue;
    if (const auto depends = definition.find("depends_on"); depends != definition.end()) {
      if (depends->is_object()) {
        for (const auto& [other, ignored] : depends->items()) {
          project.topology.push_back(fmt::format("{} → {}", name, other));
        }
      } else if (depends->is_array()) {
        for (const auto& other : *depends) {
          if (other.is_string()) {
            project.topology.push_back(fmt::format("{} → {}", name, other.get<std::string>()));
          }
        }
      }
    }
    if (const auto environment = definition.find("environment"); environment != definition.end()) {
      if (environment->is_object()) {
        for (const auto& [variable, ignored] : environment->items()) {
          project.environment.push_back(fmt::format("{}: {}", name, variable));
        }
      } else if (environment->is_array()) {
        for (const auto& entry : *environment) {
          if (!entry.is_string()) continue;
          const auto text = entry.get<std::string>();
          project.environment.push_back(
              fmt::format("{}: {}", name, std::string_view(text).substr(0, text.find('='))));
        }
      }
    }
  }
  sort_unique(project.topology);
  sort_unique(project.environment);
}

std::uint64_t count_running(std::string_view text, bool states) {
  std::uint64_t count = 0;
  for (const auto line : split_lines(text)) {
    const auto value = trim(line);
    if (states ? to_lower_ascii(value) == "running" : !value.empty()) ++count;
  }
  return count;
}

bool valid_service(std::string_view service) {
  return !service.empty() && std::ranges::all_of(service, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

// The service's running check: some container of it must be up.
Result<> check_service_running(ServerCall& call, const ComposeAction& action) {
  const std::string line =
      compose_command_line(action.path, "ps -q " + shell_quote(*action.service));
  auto output =
      TRY(call.exec(line, {.output_cap = cap_past(kProbeCap), .idle_timeout = kShortTimeout}));
  if (output.exit_status != 0) {
    if (!is_permission_error(output)) return fail(failure_text(output));
    output = TRY(call.privileged(line, kProbeCap, kShortTimeout));
  }
  if (trim(output.stdout_text).empty()) {
    return fail(fmt::format("Start {} before running a command.", *action.service));
  }
  return {};
}

bool names_missing_shell(std::string_view failure) {
  return failure.find("status 126") != std::string_view::npos ||
         failure.find("status 127") != std::string_view::npos;
}

// The first shell of the list that the service's container can run.
Result<std::string_view> find_compose_shell(ServerCall& call, const ComposeAction& action) {
  for (const auto shell : kContainerShells) {
    const std::string line = compose_command_line(
        action.path, fmt::format("exec -T {} {} -c {}", shell_quote(*action.service),
                                 shell_quote(shell), shell_quote("exit")));
    const auto output = TRY(call.run(line));
    if (output.exit_status == 0) return shell;
    if (is_permission_error(output)) {
      auto root = call.privileged(line, std::nullopt, kShortTimeout);
      if (root) return shell;
      if (names_missing_shell(root.error())) continue;
      return fail(std::move(root).error());
    }
    if (output.exit_status == 126 || output.exit_status == 127) continue;
    return fail(failure_text(output));
  }
  return fail(std::string(kNoContainerShell));
}

}  // namespace

Json to_json(const ComposeProject& project) {
  Json json = Json::object();
  json["name"] = project.name;
  json["path"] = project.path;
  json["services"] = project.services;
  json["running"] = project.running;
  json["topology"] = project.topology;
  json["environment"] = project.environment;
  return json;
}

std::string_view compose_discovery_script() {
  return embedded::kComposeScript;
}

std::string compose_project_name(std::string_view path) {
  auto parts = split_fields(path, '/');
  if (!parts.empty()) parts.pop_back();
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!part->empty()) return std::string(*part);
  }
  return "compose";
}

std::vector<ComposeProject> read_compose_projects(std::string_view output) {
  const auto lines = split_lines(output);
  if (lines.empty() || !lines.front().starts_with(kModeMarker)) return {};
  const std::string mode = trim(lines.front().substr(kModeMarker.size()));
  if (mode != "services" && mode != "states") return {};

  std::vector<RawProject> raw;
  std::string* section = nullptr;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const auto line = lines[index];
    if (line.starts_with(kProjectMarker)) {
      raw.push_back({std::string(line.substr(kProjectMarker.size())), "", "", ""});
      section = nullptr;
    } else if (!raw.empty() && line == kServicesMarker) {
      section = &raw.back().services;
    } else if (!raw.empty() && line == kConfigMarker) {
      section = &raw.back().config;
    } else if (!raw.empty() && line == kRunningMarker) {
      section = &raw.back().running;
    } else if (section) {
      section->append(line).append("\n");
    }
  }

  std::vector<ComposeProject> projects;
  for (const auto& found : raw) {
    ComposeProject project;
    for (const auto line : split_lines(found.services)) {
      if (auto service = trim(line); !service.empty()) project.services.push_back(service);
    }
    if (project.services.empty()) continue;
    read_configuration(parse_configuration(found.config), project);
    project.running = count_running(found.running, mode == "states");
    project.name = compose_project_name(found.path);
    project.path = found.path;
    projects.push_back(std::move(project));
  }
  return projects;
}

std::string compose_command_line(std::string_view path, std::string_view arguments) {
  const std::string file = shell_quote(path);
  return fmt::format(
      "if command -v docker >/dev/null 2>&1 && docker compose version >/dev/null 2>&1; then "
      "docker compose -f {0} {1}; elif command -v docker-compose >/dev/null 2>&1; then "
      "docker-compose -f {0} {1}; elif command -v podman-compose >/dev/null 2>&1; then "
      "podman-compose -f {0} {1}; else echo 'Docker Compose is unavailable' >&2; exit 127; fi",
      file, arguments);
}

Result<std::vector<ComposeProject>> get_compose_projects(ServerCall& call) {
  const auto output =
      TRY(call.script(compose_discovery_script(), {}, kDiscoveryCap, kDiscoveryTimeout));
  return read_compose_projects(output);
}

Result<ComposeAction> check_compose_action(const std::string& path, const std::string& action,
                                           const std::optional<std::string>& service,
                                           const std::optional<std::string>& command,
                                           std::optional<std::uint32_t> lines,
                                           const std::optional<std::string>& since) {
  if (trim(path).empty() || path.find('\n') != std::string::npos) {
    return fail("Choose a valid Compose file");
  }
  if (std::ranges::find(kActions, action) == kActions.end()) {
    return fail("Unsupported Compose action");
  }
  if (service && !valid_service(*service)) return fail("Invalid service name");

  ComposeAction checked{path, action, service, command, 300, std::nullopt};
  if (action == "logs") {
    checked.lines = std::clamp<std::uint32_t>(lines.value_or(300), 1, 5000);
    checked.since = TRY(log_time_filter(since));
  } else if (action == "scale") {
    if (!command || command->find('=') == std::string::npos) {
      return fail("Enter scale as service=count");
    }
  } else if (action == "exec") {
    if (!service) return fail("Choose a Compose service");
    if (!command || trim(*command).empty()) return fail("Enter a command");
  }
  return checked;
}

Result<std::string> compose_arguments(const ComposeAction& action) {
  const std::string service =
      action.service ? fmt::format(" {}", shell_quote(*action.service)) : "";
  const std::string_view verb = action.action;
  if (verb == "up") return std::string("up -d");
  if (verb == "down") return std::string("down");
  if (verb == "restart") return "restart" + service;
  if (verb == "pull") return std::string("pull");
  if (verb == "rebuild") return std::string("up -d --build");
  if (verb == "scale") return "up -d --scale " + shell_quote(action.command.value_or(""));
  if (verb == "logs") {
    std::string arguments = fmt::format("logs --tail {}", action.lines);
    if (action.since) arguments += " --since " + *action.since;
    return arguments + service;
  }
  return fail("Unsupported Compose action");
}

Result<std::string> compose_action(ServerCall& call, const ComposeAction& action) {
  std::string arguments;
  if (action.action == "exec") {
    TRY(check_service_running(call, action));
    const auto shell = TRY(find_compose_shell(call, action));
    arguments = fmt::format("exec -T {} {} -c {}", shell_quote(*action.service), shell_quote(shell),
                            shell_quote(*action.command));
  } else {
    arguments = TRY(compose_arguments(action));
  }
  const std::string line = compose_command_line(action.path, arguments);
  const bool logs = action.action == "logs";

  const auto output = logs ? TRY(call.exec(line, {.output_cap = cap_past(kShownOutputLimit),
                                                  .idle_timeout = kShortTimeout}))
                           : TRY(call.exec(line, {.idle_timeout = kLongTimeout}));
  if (output.exit_status == 0) {
    if (logs) return truncate_output(output.stdout_text);
    return output.stdout_text + output.stderr_text;
  }
  if (!is_permission_error(output)) return fail(failure_text(output));
  if (logs) {
    return truncate_output(
        TRY(call.privileged(line, kShownOutputLimit, kShortTimeout)).stdout_text);
  }
  return TRY(call.privileged(line, std::nullopt, kLongTimeout)).stdout_text;
}

}  // namespace qm
