#include "ssh/capabilities.h"

#include <array>
#include <utility>

#include "core/text.h"
#include "ssh/connections.h"
#include "ssh/exec.h"

namespace qm {
namespace {

// Joined with "; " into one line, so the login user's shell reads it as one command.
constexpr std::array<std::string_view, 46> kProbePieces{
    R"p(printf 'distro\t')p",
    R"p(os_release=)p",
    R"p(if [ -r /etc/os-release ])p",
    R"p(then os_release=/etc/os-release)p",
    R"p(elif [ -r /usr/lib/os-release ])p",
    R"p(then os_release=/usr/lib/os-release)p",
    R"p(fi)p",
    R"p(if [ -n "$os_release" ])p",
    R"p(then . "$os_release")p",
    R"p(printf '%s' "${PRETTY_NAME:-${NAME:-Linux}}")p",
    R"p(else uname -s 2>/dev/null || printf Linux)p",
    R"p(fi)p",
    R"p(printf '\narchitecture\t')p",
    R"p(uname -m 2>/dev/null || printf unknown)p",
    R"p(if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ])p",
    R"p(then printf '\ncommand\tsystemctl')p",
    R"p(fi)p",
    R"p(for name in docker podman sudo ss netstat journalctl crontab)p",
    R"p(do if command -v "$name" >/dev/null 2>&1)p",
    R"p(then printf '\ncommand\t%s' "$name")p",
    R"p(fi)p",
    R"p(done)p",
    R"p(printf '\nroot\t')p",
    R"p(if [ "$(id -u 2>/dev/null)" = 0 ])p",
    R"p(then printf true)p",
    R"p(else printf false)p",
    R"p(fi)p",
    R"p(printf '\nlogread\t')p",
    R"p(if command -v logread >/dev/null 2>&1 && logread -l 1 >/dev/null 2>&1)p",
    R"p(then printf true)p",
    R"p(else printf false)p",
    R"p(fi)p",
    R"p(printf '\ncoreutils\t')p",
    R"p(case "$(ls --version 2>/dev/null | head -n 1)" in *'GNU coreutils'*) printf GNU ;)p",
    R"p(*) if command -v busybox >/dev/null 2>&1)p",
    R"p(then printf BusyBox)p",
    R"p(else printf POSIX/other)p",
    R"p(fi ;)p",
    R"p(esac)p",
    R"p(printf '\npackageManager\t')p",
    R"p(for name in apt-get dnf yum zypper pacman apk)p",
    R"p(do if command -v "$name" >/dev/null 2>&1)p",
    R"p(then printf '%s' "$name")p",
    R"p(break)p",
    R"p(fi)p",
    R"p(done)p",
};

std::string join_probe() {
  std::string line;
  for (auto piece : kProbePieces) {
    if (!line.empty()) line += "; ";
    line += piece;
  }
  return line;
}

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
  summary.os = capabilities.distro.value_or("Linux");
  summary.kernel = std::move(kernel);
  summary.architecture = capabilities.architecture;
  summary.capabilities = std::move(capabilities);
  summary.connected_at = std::move(connected_at);
  return summary;
}

std::string_view capabilities_probe() {
  static const std::string probe = join_probe();
  return probe;
}

ServerCapabilities parse_capabilities(std::string_view output) {
  ServerCapabilities caps;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, tab);
    const std::string value = trim(line.substr(tab + 1));
    if (key == "distro" && !value.empty()) caps.distro = value;
    if (key == "architecture" && !value.empty()) caps.architecture = value;
    if (key == "command") apply_command(caps, value);
    if (key == "root") caps.root = value == "true";
    if (key == "logread") caps.logread = value == "true";
    if (key == "coreutils" && !value.empty()) caps.coreutils_variant = value;
    if (key == "packageManager" && !value.empty()) caps.package_manager = value;
  }
  if (caps.systemd) caps.init_system = "systemd";
  return caps;
}

Result<ServerCapabilities> get_capabilities(Connection& connection) {
  if (connection.capabilities) return *connection.capabilities;
  // The exit status is not checked: whatever the probe printed is what the server offers.
  const auto output = TRY(run_command(connection.session, connection.token, capabilities_probe()));
  connection.capabilities = parse_capabilities(output.stdout_text);
  return *connection.capabilities;
}

void replace_capabilities(Connection& connection, ServerCapabilities capabilities) {
  connection.capabilities = std::move(capabilities);
}

}  // namespace qm
