// The packages screen: the installed APT packages of a Debian-family server (or the hits of a
// name search in its archive) with their pending upgrades, one package's archive record, and the
// changes — refresh the index, upgrade everything, install, upgrade or remove one package.
//
//   d.add(server_command("get_packages", state, get_packages, arg::String{"query"},
//                        arg::Bool{"upgradesOnly"}, arg::Unsigned{"offset"},
//                        arg::Unsigned{"limit"}));                  // app/command_table.cpp
//
// Reading runs as the login user; changes run as root through the privileged runner, with a
// 300-second idle timeout because apt-get may think for a long time without printing. The
// parsers work on the tools' output alone and never fail (tests/fixtures/packages/).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/page.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

struct PackageInfo {
  std::string name;
  std::string version;       // empty for search hits
  std::string architecture;  // empty for search hits
  std::string description;
  bool installed = true;
  std::optional<std::string> upgrade_version;

  bool operator==(const PackageInfo&) const = default;
};
Json to_json(const PackageInfo& package);

struct PackagePage {
  Page<PackageInfo> packages;
  std::size_t pending_upgrades = 0;  // distinct names with an upgrade, whatever the query
};
Json to_json(const PackagePage& page);

// --- Reading the tools' output ---------------------------------------------------------------

// `apt list --upgradable`: name -> candidate version; a repeated name keeps its last line.
using UpgradeMap = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] UpgradeMap parse_upgradable(std::string_view output);
// The candidate for a row: its own name, else a listed "name:arch" of it, else (for a row named
// "name:arch") the bare name.
[[nodiscard]] std::optional<std::string> find_upgrade(const UpgradeMap& upgrades,
                                                      std::string_view name);
// dpkg-query rows: name, version, architecture, summary (which may hold further tabs).
[[nodiscard]] std::vector<PackageInfo> parse_installed(std::string_view output);
// apt-cache search hits: "name - summary".
[[nodiscard]] std::vector<PackageInfo> parse_search(
    std::string_view output, const std::set<std::string, std::less<>>& installed);

// --- Checks made before connecting -----------------------------------------------------------

// Letters, digits, "+", "-", "." and ":", not empty.
[[nodiscard]] bool is_package_name(std::string_view name);

// The apt-get command line of a package action.
[[nodiscard]] Result<std::string> package_action_line(const std::string& action,
                                                      const std::optional<std::string>& name);

// --- The commands ----------------------------------------------------------------------------

[[nodiscard]] Result<PackagePage> get_packages(ServerCall& call, const std::string& query,
                                               bool upgrades_only, std::uint64_t offset,
                                               std::uint64_t limit);
[[nodiscard]] Result<> check_package_name(const std::string& name);
[[nodiscard]] Result<std::string> get_package_details(ServerCall& call, const std::string& name);
// Runs the line package_action_line made; the result is apt-get's standard output.
[[nodiscard]] Result<std::string> run_package_action(ServerCall& call,
                                                     const std::string& command_line);

}  // namespace qm
