/*
 * Reads a server's update and reboot state from one script run, and turns the name of a quick
 * action into a fixed shell command line that runs as root. The snapshot goes from
 * get_security_snapshot, which runs the embedded script and checks its exit status, through
 * read_security_snapshot to to_json. An action takes two steps: check_quick_action swaps the name
 * for its command line, and run_quick_action accepts that command line rather than the name, so
 * the check has to come first. The two paths share only the long idle timeout.
 */
#include "screens/security.h"

#include <array>
#include <chrono>
#include <utility>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "embedded/screens/security.sh.h"
#include "ssh/failure_text.h"

namespace qm {
namespace {

// Only two lines are read; the rest may be cut.
constexpr std::size_t kSnapshotOutputCap = 1'048'577;
// Package-index queries and installs can be silent for minutes.
constexpr std::chrono::seconds kSlowIdleTimeout{300};

// Both views point at string literals, which live as long as the program, so the table can be
// constexpr and owns no memory.
struct QuickAction {
  std::string_view name;
  std::string_view command_line;
};

// Apart from clear-cache, each command line probes for its tools in order and exits 69 with a
// message when none is there. A systemctl on the path counts only if /run/systemd/system exists,
// because the tool can be installed where systemd is not running. restart-ssh probes before it
// goes to the background, since nothing printed there is seen. Keep the 7 equal to the number of
// rows: a missing row would leave an entry with an empty name, which an empty action would match.
constexpr std::array<QuickAction, 7> kQuickActions{{
    {"reboot",
     "if command -v shutdown >/dev/null 2>&1; then shutdown -r +1 'Scheduled by Quillmere'; elif "
     "command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then systemctl reboot; "
     "elif command -v reboot >/dev/null 2>&1; then reboot; else echo 'No supported reboot "
     "command is installed' >&2; exit 69; fi"},
    {"shutdown",
     "if command -v shutdown >/dev/null 2>&1; then shutdown -h +1 'Scheduled by Quillmere'; elif "
     "command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then systemctl "
     "poweroff; elif command -v poweroff >/dev/null 2>&1; then poweroff; else echo 'No supported "
     "shutdown command is installed' >&2; exit 69; fi"},
    {"clear-cache", "sync; echo 3 > /proc/sys/vm/drop_caches"},
    {"restart-ssh",
     "if ! { command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; } && ! command "
     "-v rc-service >/dev/null 2>&1 && ! command -v service >/dev/null 2>&1; then echo 'No "
     "supported service manager is available to restart SSH' >&2; exit 69; fi; nohup sh -c "
     "'sleep 1; if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then "
     "systemctl restart ssh.service 2>/dev/null || systemctl restart sshd.service; elif command "
     "-v rc-service >/dev/null 2>&1; then rc-service sshd restart 2>/dev/null || rc-service ssh "
     "restart; else service ssh restart 2>/dev/null || service sshd restart; fi' >/dev/null 2>&1 "
     "&"},
    {"restart-docker",
     "if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then systemctl "
     "restart docker.service 2>/dev/null || systemctl restart podman.service; elif command -v "
     "rc-service >/dev/null 2>&1; then rc-service docker restart 2>/dev/null || rc-service podman "
     "restart; elif command -v service >/dev/null 2>&1; then service docker restart 2>/dev/null "
     "|| service podman restart; else echo 'No supported service manager is available to "
     "restart the container runtime' >&2; exit 69; fi"},
    {"update-index",
     "if command -v apt-get >/dev/null 2>&1; then apt-get update; elif command -v dnf >/dev/null "
     "2>&1; then dnf makecache; elif command -v yum >/dev/null 2>&1; then yum makecache; elif "
     "command -v zypper >/dev/null 2>&1; then zypper --non-interactive refresh; elif command -v "
     "pacman >/dev/null 2>&1; then pacman -Sy --noconfirm; elif command -v apk >/dev/null 2>&1; "
     "then apk update; else echo 'No supported package manager is installed (APT, DNF, YUM, "
     "Zypper, Pacman, or APK)' >&2; exit 69; fi"},
    {"install-tools",
     "if command -v apt-get >/dev/null 2>&1; then DEBIAN_FRONTEND=noninteractive apt-get install "
     "-y curl git htop jq; elif command -v dnf >/dev/null 2>&1; then dnf install -y curl git htop "
     "jq; elif command -v yum >/dev/null 2>&1; then yum install -y curl git htop jq; elif command "
     "-v zypper >/dev/null 2>&1; then zypper --non-interactive install curl git htop jq; elif "
     "command -v pacman >/dev/null 2>&1; then pacman -S --needed --noconfirm curl git htop jq; "
     "elif command -v apk >/dev/null 2>&1; then apk add curl git htop jq; else echo 'No "
     "supported package manager is installed (APT, DNF, YUM, Zypper, Pacman, or APK)' >&2; exit "
     "69; fi"},
}};

}  // namespace

// Starts from the struct's defaults and overwrites what the output supplies, so short output still
// gives a usable snapshot. A first line with the fields 12, 3, 1 and 6.1.0 gives 12 updates, 3 of
// them security updates, a required reboot and kernel 6.1.0; the time stays unset and both flags
// false.
SecuritySnapshot read_security_snapshot(std::string_view output) {
  SecuritySnapshot snapshot;
  const auto lines = split_lines(output);
  if (lines.empty()) return snapshot;
  const auto fields = split_fields(lines[0]);
  // Turns an index past the end into an empty optional, so a line with fewer fields is never read
  // out of bounds.
  auto field = [&](std::size_t index) -> std::optional<std::string_view> {
    if (index < fields.size()) return fields[index];
    return std::nullopt;
  };
  // A missing or unreadable count becomes 0, so 0 does not prove that the script counted anything.
  snapshot.updates = parse_number<std::uint64_t>(field(0).value_or("")).value_or(0);
  snapshot.security_updates = parse_number<std::uint64_t>(field(1).value_or("")).value_or(0);
  // An empty optional is unequal to "1", so a missing field reads as false, like any text other
  // than exactly "1".
  snapshot.reboot_required = field(2) == "1";
  if (auto kernel = field(3)) snapshot.kernel_version = std::string(*kernel);
  // A blank time counts as missing. Trimming serves the test alone; the text is stored as it came.
  if (auto last = field(4); last && !trim(*last).empty()) {
    snapshot.last_package_update = std::string(*last);
  }
  if (lines.size() > 1 && !trim(lines[1]).empty()) {
    snapshot.container_version = std::string(lines[1]);
  }
  snapshot.container_update_available = field(5) == "1";
  snapshot.package_updates_available = field(6) == "1";
  return snapshot;
}

// Keys are always present: an unset optional is written as null rather than left out.
Json to_json(const SecuritySnapshot& s) {
  Json json = Json::object();
  json["updates"] = s.updates;
  json["securityUpdates"] = s.security_updates;
  json["rebootRequired"] = s.reboot_required;
  json["lastPackageUpdate"] = s.last_package_update ? Json(*s.last_package_update) : Json(nullptr);
  json["kernelVersion"] = s.kernel_version;
  json["containerVersion"] = s.container_version ? Json(*s.container_version) : Json(nullptr);
  json["containerUpdateAvailable"] = s.container_update_available;
  json["packageUpdatesAvailable"] = s.package_updates_available;
  return json;
}

Result<SecuritySnapshot> get_security_snapshot(ServerCall& call) {
  // Through sh on standard input rather than as the command line, so that a login shell that is
  // not POSIX (fish, csh) reads it the same way.
  const auto output = TRY(call.exec(kScriptShell, {.input = embedded::kSecurityScript,
                                                   .output_cap = kSnapshotOutputCap,
                                                   .idle_timeout = kSlowIdleTimeout}));
  // This has to come before the reading: the reader accepts any text, so a failed script would
  // otherwise pass for a server without updates.
  if (output.exit_status != 0) return fail(failure_text(output));
  return read_security_snapshot(output.stdout_text);
}

// The caller's text is only compared, never put into a command: what goes on to the shell is the
// table's own line.
Result<std::string> check_quick_action(const std::string& action) {
  for (const auto& quick : kQuickActions) {
    if (quick.name == action) return std::string(quick.command_line);
  }
  return fail("Unsupported server action");
}

Result<std::string> run_quick_action(ServerCall& call, const std::string& command_line) {
  // The privileged runner fails on a non-zero exit status with its failure text.
  return TRY(call.privileged(command_line, std::nullopt, kSlowIdleTimeout)).stdout_text;
}

}  // namespace qm
