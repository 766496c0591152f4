// The security snapshot and the quick maintenance actions of the administration view
// (ui/js/views/administration.js, its "Security" and "Maintenance" tabs).
//
//   d.add(server_command("get_security_snapshot", state, get_security_snapshot));
//   d.add(server_command("run_quick_action", state,
//                        checked(check_quick_action, run_quick_action), arg::String{"action"}));
//
// get_security_snapshot runs security.sh as the login user: pending and security updates from
// whichever package manager the server has (APT, DNF or YUM, Zypper, Pacman, APK), whether it
// asks for a reboot, its kernel and container runtime. The script prints one tab-separated line
// and the runtime's version line; read_security_snapshot reads them and never fails.
//
// A quick action is one of seven fixed command lines, run as root through the privileged runner;
// reboot and shutdown are scheduled a minute ahead and restart-ssh restarts sshd a second after
// answering, so the answer always comes back before the connection drops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

struct SecuritySnapshot {
  std::uint64_t updates = 0;
  std::uint64_t security_updates = 0;
  bool reboot_required = false;
  std::optional<std::string> last_package_update;  // the index's time as `stat -c %y` printed it
  std::string kernel_version = "unknown";
  std::optional<std::string> container_version;
  bool container_update_available = false;
  bool package_updates_available = false;  // a supported package manager was found

  bool operator==(const SecuritySnapshot&) const = default;
};
Json to_json(const SecuritySnapshot& snapshot);

[[nodiscard]] SecuritySnapshot read_security_snapshot(std::string_view output);
[[nodiscard]] Result<SecuritySnapshot> get_security_snapshot(ServerCall& call);

// The command line of a quick action ("reboot", "shutdown", "clear-cache", "restart-ssh",
// "restart-docker", "update-index", "install-tools"), compared byte for byte; any other name
// fails with "Unsupported server action" before anything connects.
[[nodiscard]] Result<std::string> check_quick_action(const std::string& action);
// Runs the checked command line as root and answers its standard output.
[[nodiscard]] Result<std::string> run_quick_action(ServerCall& call,
                                                   const std::string& command_line);

}  // namespace qm
