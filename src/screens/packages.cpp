/*
 * Lists, searches and changes APT packages by running the Debian tools on the server and reading
 * their text. get_packages first collects the pending upgrades, then builds rows from either the
 * installed list or an archive search, joins the two by name, and filters and pages the result
 * last. Changes take two steps: package_action_line checks the request and builds the command
 * without a connection, and run_package_action runs that line with root rights. The parsers keep
 * no state and skip lines they cannot read.
 */
#include "screens/packages.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// apt-get may resolve, download or unpack for minutes without a line of output.
constexpr std::chrono::seconds kPackageActionIdleTimeout{300};

// The trailing "|| true" makes the exit status 0 even when apt fails, so the list of upgrades is
// then empty and the packages can still be shown.
constexpr std::string_view kUpgradableCommand =
    "LC_ALL=C apt list --upgradable 2>/dev/null || true";
// The single quotes keep the shell from expanding ${...}, and the doubled backslashes leave \t and
// \n for dpkg-query to interpret. The tabs are what parse_installed splits on.
constexpr std::string_view kInstalledCommand =
    "dpkg-query -W -f='${binary:Package}\\t${Version}\\t${Architecture}\\t${binary:Summary}\\n' "
    "2>/dev/null || true";
constexpr std::string_view kInstalledNamesCommand =
    "dpkg-query -W -f='${binary:Package}\\n' 2>/dev/null || true";

bool is_apt(const ServerCapabilities& capabilities) {
  return capabilities.package_manager == "apt-get";
}

}  // namespace

Json to_json(const PackageInfo& package) {
  Json json = Json::object();
  json["name"] = package.name;
  json["version"] = package.version;
  json["architecture"] = package.architecture;
  json["description"] = package.description;
  json["installed"] = package.installed;
  // A package without an upgrade gets an explicit null, so the key is present in each row.
  json["upgradeVersion"] = package.upgrade_version ? Json(*package.upgrade_version) : Json(nullptr);
  return json;
}

Json to_json(const PackagePage& page) {
  Json json = Json::object();
  json["manager"] = "APT";
  json["packages"] = to_json(page.packages);
  json["pendingUpgrades"] = page.pending_upgrades;
  return json;
}

UpgradeMap parse_upgradable(std::string_view output) {
  UpgradeMap upgrades;
  const auto lines = split_lines(output);
  // The first line is apt's "Listing..." banner.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Example: "curl/stable 8.5.0 amd64 [upgradable from: 8.4.0]" gives the name "curl" before the
    // slash; after it, word 0 is the suite and word 1 the candidate version "8.5.0".
    const auto slash = lines[i].find('/');
    if (slash == std::string_view::npos) continue;
    const auto name = lines[i].substr(0, slash);
    const auto words = split_words(lines[i].substr(slash + 1));
    if (name.empty() || words.size() < 2 || words[1].empty()) continue;
    upgrades.insert_or_assign(std::string(name), std::string(words[1]));
  }
  return upgrades;
}

std::optional<std::string> find_upgrade(const UpgradeMap& upgrades, std::string_view name) {
  // The exact name wins over the looser matches below, so a row listed under its own name never
  // takes another architecture's version.
  if (auto exact = upgrades.find(name); exact != upgrades.end()) return exact->second;
  // Finds "libc6:i386" for a row named "libc6"; with several architectures listed, the first in
  // map order is taken. A row that itself has a colon cannot match here, as the compared part ends
  // before the colon.
  for (const auto& [listed, version] : upgrades) {
    if (listed.substr(0, listed.find(':')) == name) return version;
  }
  // dpkg-query names Multi-Arch "same" packages with their architecture ("libc6:amd64") while
  // apt list names them bare.
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    if (auto bare = upgrades.find(name.substr(0, colon)); bare != upgrades.end()) {
      return bare->second;
    }
  }
  return std::nullopt;
}

std::vector<PackageInfo> parse_installed(std::string_view output) {
  std::vector<PackageInfo> rows;
  for (auto line : split_lines(output)) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Splitting stops after three tabs and start then points just past the third, so the summary
    // is the rest of the line with its own tabs kept. A line with fewer than three tabs is
    // skipped.
    while (fields.size() < 3) {
      const auto tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    // A row without a name is no package the screen could act on.
    if (fields.size() < 3 || fields[0].empty()) continue;
    rows.push_back({.name = std::string(fields[0]),
                    .version = std::string(fields[1]),
                    .architecture = std::string(fields[2]),
                    .description = std::string(line.substr(start)),
                    .installed = true,
                    .upgrade_version = std::nullopt});
  }
  return rows;
}

std::vector<PackageInfo> parse_search(std::string_view output,
                                      const std::set<std::string, std::less<>>& installed) {
  std::vector<PackageInfo> rows;
  for (auto line : split_lines(output)) {
    // The first " - " separates name and summary. The blanks matter: the hyphen in "python3-yaml -
    // YAML parser" is passed over, and a later " - " stays in the summary.
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto name = line.substr(0, dash);
    if (name.empty()) continue;
    rows.push_back({.name = std::string(name),
                    .version = {},
                    .architecture = {},
                    .description = std::string(line.substr(dash + 3)),
                    .installed = installed.contains(name),
                    .upgrade_version = std::nullopt});
  }
  return rows;
}

bool is_package_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == ':';
  });
}

Result<std::string> package_action_line(const std::string& action,
                                        const std::optional<std::string>& name) {
  constexpr std::string_view kApt = "DEBIAN_FRONTEND=noninteractive apt-get";
  // These two actions concern the whole system and return before the name is looked at, so a name
  // given with them is ignored.
  if (action == "update") return fmt::format("{} update", kApt);
  if (action == "upgrade-all") return fmt::format("{} -y upgrade", kApt);
  std::string_view verb;
  if (action == "install") {
    verb = "install";
  } else if (action == "upgrade") {
    verb = "install --only-upgrade";
  } else if (action == "remove") {
    verb = "remove";
  } else {
    return fail("Unsupported package action");
  }
  // The name is checked after the action, so an unknown action is reported first. "-y" in the line
  // below answers apt-get's questions, as nobody is there to type.
  if (!name) return fail("Choose a package");
  if (!is_package_name(*name)) return fail("Invalid package name");
  return fmt::format("{} -y {} {}", kApt, verb, shell_quote(*name));
}

Result<PackagePage> get_packages(ServerCall& call, const std::string& query, bool upgrades_only,
                                 std::uint64_t offset, std::uint64_t limit) {
  // The package manager is checked before any package command is run, so other servers get a clear
  // message and not an empty list.
  if (!is_apt(TRY(call.capabilities()))) {
    return fail("Package management currently supports Debian and Ubuntu APT servers");
  }
  const UpgradeMap upgrades = parse_upgradable(TRY(call.run(kUpgradableCommand)).stdout_text);
  const std::string search = trim(query);
  std::vector<PackageInfo> rows;
  // A blank query, after trimming, lists what is installed; any other text searches the archive by
  // name.
  if (search.empty()) {
    rows = parse_installed(TRY(call.run_checked(kInstalledCommand)).stdout_text);
  } else {
    const auto hits = TRY(call.run_checked(
        fmt::format("apt-cache search --names-only {} 2>/dev/null || true", shell_quote(search))));
    // The search output does not say what is installed, so a second command fetches the installed
    // names for parse_search to look up.
    const auto names = TRY(call.run(kInstalledNamesCommand));
    std::set<std::string, std::less<>> installed;
    for (auto line : split_lines(names.stdout_text)) installed.emplace(line);
    rows = parse_search(hits.stdout_text, installed);
  }
  // Upgrades are attached before the filter, which keeps the rows that have one. Paging comes
  // last, so offset and limit count the filtered rows, while the pending total is taken from the
  // whole map.
  for (auto& row : rows) row.upgrade_version = find_upgrade(upgrades, row.name);
  if (upgrades_only) std::erase_if(rows, [](const auto& row) { return !row.upgrade_version; });
  return PackagePage{page_of_all(std::move(rows), page_window(offset, limit)), upgrades.size()};
}

Result<> check_package_name(const std::string& name) {
  if (!is_package_name(name)) return fail("Invalid package name");
  return {};
}

Result<std::string> get_package_details(ServerCall& call, const std::string& name) {
  // The pipeline's exit status is that of sed, so a name apt-cache does not know gives empty text
  // and no failure. sed passes on at most the first 100 lines.
  const auto output = TRY(call.run_checked(
      fmt::format("apt-cache show {} 2>/dev/null | sed -n '1,100p'", shell_quote(name))));
  return output.stdout_text;
}

Result<std::string> run_package_action(ServerCall& call, const std::string& command_line) {
  // The line is run as given, with no check here; it must come from package_action_line.
  const auto output = TRY(call.privileged(command_line, std::nullopt, kPackageActionIdleTimeout));
  return truncate_output(output.stdout_text);
}

}  // namespace qm
