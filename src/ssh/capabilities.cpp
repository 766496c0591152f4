/*
 * Turns the probe's text output into a ServerCapabilities value, and that value into the summary
 * and JSON shown on the page. parse_capabilities goes through the output line by line and passes
 * each "command" line to apply_command, which records the tool it names. summarize_connection then
 * takes over the parsed value, and the to_json overloads write out either type. Nothing is shared
 * between calls: all data passes through arguments and return values.
 */
#include "ssh/capabilities.h"

#include <utility>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "embedded/ssh/capabilities.sh.h"

namespace qm {
namespace {

// Flags are only ever raised here, so a repeated name does no harm and an unlisted one changes
// nothing.
void apply_command(ServerCapabilities& caps, std::string_view name) {
  if (name == "systemctl") caps.systemd = true;
  if (name == "docker") caps.docker = true;
  if (name == "podman") caps.podman = true;
  if (name == "sudo") caps.sudo = true;
  if (name == "journalctl") caps.journalctl = true;
  if (name == "crontab") caps.cron = true;
  // The probe prints "ss" before "netstat", so the first one found wins.
  if ((name == "ss" || name == "netstat") && !caps.network_tool) caps.network_tool = name;
}

}  // namespace

Json to_json(const ServerCapabilities& c) {
  Json json = Json::object();
  json["distro"] = optional_json(c.distro);
  json["packageManager"] = optional_json(c.package_manager);
  json["initSystem"] = optional_json(c.init_system);
  json["systemd"] = c.systemd;
  json["docker"] = c.docker;
  json["podman"] = c.podman;
  json["sudo"] = c.sudo;
  json["networkTool"] = optional_json(c.network_tool);
  json["journalctl"] = c.journalctl;
  json["logread"] = c.logread;
  json["cron"] = c.cron;
  json["architecture"] = c.architecture;
  json["coreutilsVariant"] = c.coreutils_variant;
  json["root"] = c.root;
  return json;
}

Json to_json(const ConnectionSummary& s) {
  Json json = Json::object();
  json["serverId"] = s.server_id;
  json["hostname"] = s.hostname;
  json["os"] = s.os;
  json["kernel"] = s.kernel;
  json["architecture"] = s.architecture;
  json["capabilities"] = to_json(s.capabilities);
  json["connectedAt"] = s.connected_at;
  return json;
}

ConnectionSummary summarize_connection(std::string server_id, std::string hostname,
                                       std::string kernel, ServerCapabilities capabilities,
                                       std::string connected_at) {
  ConnectionSummary summary;
  summary.server_id = std::move(server_id);
  summary.hostname = std::move(hostname);
  // The distribution and architecture are copied out before `capabilities` is moved from below;
  // read after the move, they could be empty.
  summary.os = capabilities.distro.value_or("Linux");
  summary.kernel = std::move(kernel);
  summary.architecture = capabilities.architecture;
  summary.capabilities = std::move(capabilities);
  summary.connected_at = std::move(connected_at);
  return summary;
}

std::string_view capabilities_probe() {
  std::string_view probe = embedded::kCapabilitiesProbe;
  // Removes one newline at most; a probe without one, even an empty one, is left as it is.
  probe.remove_suffix(probe.ends_with('\n') ? 1 : 0);  // the file's line end is no part of it
  return probe;
}

ServerCapabilities parse_capabilities(std::string_view output) {
  ServerCapabilities caps;
  for (auto line : split_lines(output)) {
    const auto pair = split_key_value(line);
    if (!pair) continue;
    const auto& [key, raw_value] = *pair;
    const std::string value = trim(raw_value);
    // An empty value counts as not reported: "architecture" with nothing after the tab keeps
    // "unknown".
    if (key == "distro" && !value.empty()) caps.distro = value;
    if (key == "architecture" && !value.empty()) caps.architecture = value;
    if (key == "command") apply_command(caps, value);
    // Anything but "true" after trimming means false, and the last such line wins.
    if (key == "root") caps.root = value == "true";
    if (key == "logread") caps.logread = value == "true";
    if (key == "coreutils" && !value.empty()) caps.coreutils_variant = value;
    if (key == "packageManager" && !value.empty()) caps.package_manager = value;
  }
  // Derived after the loop, so the position of the "systemctl" line doesn't matter; without that
  // line init_system stays unset.
  if (caps.systemd) caps.init_system = "systemd";
  return caps;
}

}  // namespace qm
