// The systemd services screen: the server's service units a page at a time, one unit's
// properties, unit file and recent journal, and the actions that start, stop, restart, reload,
// enable or disable a unit. The page shows them in ui/js/views/services.js.
//
//   d.add(server_command("get_services", state, get_services, arg::Unsigned{"offset"},
//                        arg::Unsigned{"limit"}));
//   d.add(server_command("get_service_details", state,
//                        checked(check_service_name, get_service_details),
//                        arg::String{"service"}));
//   d.add(server_command("service_action", state, checked(check_service_action, service_action),
//                        arg::String{"service"}, arg::String{"action"}));
//
// Listing and inspection run as the login user and end in "|| true": a server without systemd
// shows an empty list rather than an error. Actions run as root (ssh/privileged.h). Unit names
// are checked before connecting and always reach the server shell-quoted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.h"
#include "core/page.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

struct ServiceInfo {
  std::string name;
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string description;
  std::optional<bool> enabled;  // none: `systemctl is-enabled` gave no state

  bool operator==(const ServiceInfo&) const = default;
};
Json to_json(const ServiceInfo& service);

struct ServiceDetails {
  std::string name;
  std::vector<std::pair<std::string, std::string>> properties;  // in the order systemctl printed
  std::string journal;
  std::optional<std::string> unit_file;

  bool operator==(const ServiceDetails&) const = default;
};
Json to_json(const ServiceDetails& details);

// --- Reading the output ----------------------------------------------------------------------

// Rows of `systemctl list-units --no-legend`; systemd's status bullet in front of failed, masked
// and missing units is dropped and the row kept.
[[nodiscard]] std::vector<ServiceInfo> read_service_rows(std::string_view output);
// "unit<TAB>state" lines of the is-enabled loop: unit name to state text.
[[nodiscard]] std::map<std::string, std::string, std::less<>> read_enablement(
    std::string_view output);
// The shown properties of `systemctl show`, without the empty ones.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> read_service_properties(
    std::string_view output);

// --- The command lines ------------------------------------------------------------------------

// The window's rows of `systemctl list-units` (and one more).
[[nodiscard]] std::string services_list_command_line(const PageWindow& window);
// One `systemctl is-enabled` per unit, printing "unit<TAB>state" lines. (A single
// `systemctl is-enabled u1 u2 …` stops at the first unit it cannot find, so it is no substitute.)
[[nodiscard]] std::string enablement_command_line(const std::vector<ServiceInfo>& services);

// --- The commands ----------------------------------------------------------------------------

[[nodiscard]] Result<Page<ServiceInfo>> get_services(ServerCall& call, std::uint64_t offset,
                                                     std::uint64_t limit);

// A unit name: not blank, no white space and none of "&;|". Quoting makes any name safe on the
// command line; these are never part of a real unit name and catch a pasted command early.
[[nodiscard]] Result<> check_service_name(const std::string& service);
[[nodiscard]] Result<ServiceDetails> get_service_details(ServerCall& call,
                                                         const std::string& service);

enum class ServiceVerb { Start, Stop, Restart, Reload, Enable, Disable };
struct ServiceAction {
  std::string service;
  ServiceVerb verb = ServiceVerb::Start;
};
[[nodiscard]] Result<ServiceAction> check_service_action(const std::string& service,
                                                         const std::string& action);
// Runs `systemctl <action> <unit>` as root; the server's error output is the failure.
[[nodiscard]] Result<> service_action(ServerCall& call, const ServiceAction& action);

}  // namespace qm
