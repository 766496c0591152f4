/*
 * Drives Docker or Podman on a server through its command line: listing resources, simple actions,
 * logs, inspection, pulls, creating containers and finding a shell to open in one. The check and
 * decode functions turn raw arguments into request values, the command-line functions turn those
 * into one quoted shell line, and the functions taking a ServerCall run it. Each of those
 * operations first asks select_container_runtime, which remembers its choice on the call. Work
 * starts as the login user and goes on to root when the failure reads as a permission error.
 * Listings come from an embedded script whose marked output read_docker_listing parses.
 */
#include "screens/containers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/decode.h"
#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "embedded/screens/containers.sh.h"
#include "ssh/failure_text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Both markers are matched byte for byte in the listing script's output, so a change here has to
// be made in the script as well.
constexpr std::string_view kItemsMarker = "__QUILLMERE_DOCKER_ITEMS_V1__";
constexpr std::string_view kStatsMarker = "__QUILLMERE_DOCKER_STATS_V1__";
// Output caps in bytes: 64 KiB for the short probes (info and the running check), 4 MiB for a
// whole listing.
constexpr std::size_t kProbeCap = 65'536;
constexpr std::size_t kListingCap = 4'194'304;
constexpr auto kProbeTimeout = 8s;
constexpr auto kCommandTimeout = 35s;
constexpr auto kPullTimeout = 300s;

// Sections are compared exactly, case included. read_docker_listing treats whatever is not one of
// the first three as networks, so a new section needs a branch there too.
constexpr std::array<std::string_view, 4> kSections = {"containers", "images", "volumes",
                                                       "networks"};
// A word added here reaches the command line unquoted through the last return of
// docker_action_command_line, unless it gets a branch of its own there.
constexpr std::array<std::string_view, 11> kActions = {
    "start", "stop",      "restart",    "pause",         "unpause",       "rm",
    "rmi",   "volume-rm", "network-rm", "volume-create", "network-create"};
constexpr std::array<std::string_view, 4> kInspectKinds = {"container", "image", "volume",
                                                           "network"};
// Compared with the whole value, so a policy with a retry count such as "on-failure:3" is not in
// the set.
constexpr std::array<std::string_view, 4> kRestartPolicies = {"no", "always", "unless-stopped",
                                                              "on-failure"};

constexpr std::string_view kExecNeedsAccess =
    "Container Exec requires direct access to the Docker/Podman socket or passwordless sudo. Add "
    "the SSH user to the runtime's group, enable rootless Podman, or use the server terminal with "
    "sudo.";

bool is_one_of(std::string_view value, std::span<const std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// The first of `keys` whose value is a string; a number or an array there counts as absent.
std::string string_field(const Json& item, std::initializer_list<std::string_view> keys) {
  // Key order is priority, which covers runtimes that spell a field differently ("ID" and "Id").
  // An empty string under an earlier key still counts as found and ends the search.
  for (const auto key : keys) {
    const auto found = item.find(key);
    if (found != item.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

// The JSON objects among `lines`; lines that are no JSON object are skipped.
std::vector<Json> json_objects(std::string_view text) {
  std::vector<Json> objects;
  for (const auto line : split_lines(text)) {
    // With exceptions switched off, bad input gives a discarded value instead of a throw;
    // is_object is false for it, so a warning line mixed into the output is passed over.
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object()) objects.push_back(std::move(parsed));
  }
  return objects;
}

// Fills only what the listing entry holds. The usage figures stay unset until take_statistics
// finds a matching entry.
ContainerInfo container_item(const Json& item) {
  ContainerInfo container;
  container.id = string_field(item, {"ID", "Id"});
  container.name = string_field(item, {"Names", "Name"});
  container.image = string_field(item, {"Image"});
  container.state = string_field(item, {"State"});
  container.status = string_field(item, {"Status"});
  container.ports = string_field(item, {"Ports"});
  return container;
}

// Docker prints usage as display text, so the figures are parsed back into numbers. The pairs keep
// the order of the text: used / limit for memory, received / sent for the network, read / written
// for block devices.
void take_statistics(ContainerInfo& container, const Json& stats) {
  container.cpu_percent = read_stat_percent(string_field(stats, {"CPUPerc", "CPU"}));
  const auto memory = read_stat_pair(string_field(stats, {"MemUsage"}));
  container.memory_usage_bytes = memory.first;
  container.memory_limit_bytes = memory.second;
  container.memory_percent = read_stat_percent(string_field(stats, {"MemPerc"}));
  const auto network = read_stat_pair(string_field(stats, {"NetIO"}));
  container.network_rx_bytes = network.first;
  container.network_tx_bytes = network.second;
  const auto block = read_stat_pair(string_field(stats, {"BlockIO"}));
  container.block_read_bytes = block.first;
  container.block_write_bytes = block.second;
}

// The statistics entry of `container`: the first whose id or name is the container's. An empty
// id or name matches nothing, so a runtime that leaves both sides empty pairs no strangers.
const Json* statistics_of(const ContainerInfo& container, const std::vector<Json>& stats) {
  // The comparison is exact, so a short id does not match a long one; the name then decides. The
  // result points into `stats` and is valid only while that vector is alive and unchanged.
  for (const auto& entry : stats) {
    const std::string id = string_field(entry, {"ID", "Id"});
    const std::string name = string_field(entry, {"Name", "Names"});
    if ((!id.empty() && id == container.id) || (!name.empty() && name == container.name)) {
      return &entry;
    }
  }
  return nullptr;
}

// One item per object, in the order the runtime listed them; keep_page relies on that order when
// it cuts the tail.
template <class Item>
std::vector<Item> build_items(const std::vector<Json>& objects, Item (*build)(const Json&)) {
  std::vector<Item> items;
  items.reserve(objects.size());
  for (const auto& object : objects) items.push_back(build(object));
  return items;
}

DockerImage image_item(const Json& item) {
  // The relative age is preferred for the creation text, with the creation time as the stand-by.
  return {string_field(item, {"ID", "Id"}), string_field(item, {"Repository"}),
          string_field(item, {"Tag"}), string_field(item, {"Size"}),
          string_field(item, {"CreatedSince", "CreatedAt", "Created"})};
}
DockerVolume volume_item(const Json& item) {
  // The mount point is left empty here, since it is not read from the listing entry.
  return {string_field(item, {"Name"}), string_field(item, {"Driver"}), ""};
}
DockerNetwork network_item(const Json& item) {
  return {string_field(item, {"ID", "Id"}), string_field(item, {"Name"}),
          string_field(item, {"Driver"}), string_field(item, {"Scope"})};
}

// Keeps the first `limit` items; whether any were dropped.
template <class Item>
bool keep_page(std::vector<Item>& items, std::size_t limit) {
  // More than `limit` items is the only sign of a further page, so the output has to carry at
  // least one extra. With a limit of 50, 51 items become 50 and true, while exactly 50 give false.
  if (items.size() <= limit) return false;
  items.resize(limit);
  return true;
}

// A command that failed for lack of permission runs again as root; any other failure is its
// failure text.
Result<CommandOutput> escalate_on_permission(ServerCall& call, std::string_view line,
                                             const CommandOutput& output,
                                             std::optional<std::size_t> cap,
                                             std::chrono::seconds timeout) {
  // Success passes straight through, so callers can hand over the first result without looking at
  // its status. Only a permission failure leads to a second run of the same line.
  if (output.exit_status == 0) return output;
  if (!is_permission_error(output)) return fail(failure_text(output));
  return call.privileged(line, cap, timeout);
}

// The whole line becomes one quoted argument, so root's sh parses the quoting already inside it a
// second time. With -n, sudo fails at once where it would otherwise wait for a password nobody can
// type.
std::string sudo_wrapped(std::string_view line, bool sudo) {
  return sudo ? "sudo -n sh -c " + shell_quote(line) : std::string(line);
}

}  // namespace

// --- JSON ------------------------------------------------------------------------------------

Json to_json(const ContainerInfo& container) {
  Json json = Json::object();
  json["id"] = container.id;
  json["name"] = container.name;
  json["image"] = container.image;
  json["state"] = container.state;
  json["status"] = container.status;
  json["ports"] = container.ports;
  json["cpuPercent"] = optional_json(container.cpu_percent);
  json["memoryUsageBytes"] = optional_json(container.memory_usage_bytes);
  json["memoryLimitBytes"] = optional_json(container.memory_limit_bytes);
  json["memoryPercent"] = optional_json(container.memory_percent);
  json["networkRxBytes"] = optional_json(container.network_rx_bytes);
  json["networkTxBytes"] = optional_json(container.network_tx_bytes);
  json["blockReadBytes"] = optional_json(container.block_read_bytes);
  json["blockWriteBytes"] = optional_json(container.block_write_bytes);
  return json;
}

Json to_json(const DockerImage& image) {
  Json json = Json::object();
  json["id"] = image.id;
  json["repository"] = image.repository;
  json["tag"] = image.tag;
  json["size"] = image.size;
  json["created"] = image.created;
  return json;
}

Json to_json(const DockerVolume& volume) {
  Json json = Json::object();
  json["name"] = volume.name;
  json["driver"] = volume.driver;
  json["mountpoint"] = volume.mountpoint;
  return json;
}

Json to_json(const DockerNetwork& network) {
  Json json = Json::object();
  json["id"] = network.id;
  json["name"] = network.name;
  json["driver"] = network.driver;
  json["scope"] = network.scope;
  return json;
}

// All four arrays are written whichever section was asked for; the three that were not listed are
// empty.
Json to_json(const DockerPage& page) {
  Json json = Json::object();
  json["runtime"] = page.runtime;
  json["section"] = page.section;
  json["containers"] = to_json_array(page.containers);
  json["images"] = to_json_array(page.images);
  json["volumes"] = to_json_array(page.volumes);
  json["networks"] = to_json_array(page.networks);
  json["hasMore"] = page.has_more;
  return json;
}

Json to_json(const ContainerExec& exec) {
  Json json = Json::object();
  json["command"] = exec.command;
  json["shell"] = exec.shell;
  return json;
}

// --- Reading the output ----------------------------------------------------------------------

std::optional<double> read_stat_percent(std::string_view text) {
  std::string value = trim(text);
  while (!value.empty() && value.back() == '%') value.pop_back();
  // "12.5%" becomes 12.5. The percent sign has to go first because it is not part of the number.
  return parse_number<double>(value);
}

// Turns a display size into bytes: "1.5 GiB" loses its space and case to become "1.5gib", matches
// "gib", and gives 1.5 * 1073741824 = 1610612736. Lower case also lets "kB" and "KB" both count as
// 1000.
std::optional<std::uint64_t> read_stat_size(std::string_view text) {
  std::string value;
  for (const char c : text) {
    if (c != ' ') value += c;
  }
  value = to_lower_ascii(value);
  // "b" has to stay last: all the other suffixes end in it, so an earlier "b" would take the final
  // letter of "1.5gib" and leave "1.5gi", which is no number.
  static constexpr std::array<std::pair<std::string_view, double>, 9> kUnits = {{
      {"tib", 1099511627776.0},
      {"tb", 1e12},
      {"gib", 1073741824.0},
      {"gb", 1e9},
      {"mib", 1048576.0},
      {"mb", 1e6},
      {"kib", 1024.0},
      {"kb", 1000.0},
      {"b", 1.0},
  }};
  // A number without a unit is taken as bytes.
  double factor = 1.0;
  for (const auto& [suffix, unit] : kUnits) {
    if (value.ends_with(suffix)) {
      value.resize(value.size() - suffix.size());
      factor = unit;
      break;
    }
  }
  const auto number = parse_number<double>(value);
  if (!number) return std::nullopt;
  const double bytes = *number * factor;
  // Written as a negation so that NaN lands here along with zero and negative values. Converting a
  // NaN, a value of -1 or below, or one too large to an unsigned integer is undefined, so both
  // ends are settled before the cast.
  if (!(bytes > 0)) return 0;
  // 2^64 itself is the first double past the largest value.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The cast drops any fraction of a byte.
  return static_cast<std::uint64_t>(bytes);
}

// "12MiB / 1GiB" gives 12582912 and 1073741824; the spaces around the slash are dropped by
// read_stat_size. Without a slash the text is the first value and the second stays unset.
StatPair read_stat_pair(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {read_stat_size(text), std::nullopt};
  return {read_stat_size(text.substr(0, slash)), read_stat_size(text.substr(slash + 1))};
}

// Expects the items marker on the first line, one JSON object per line, the statistics marker on a
// line of its own, then statistics lines. The section must already have passed
// check_docker_listing, because the last branch takes any other name as networks.
Result<DockerPage> read_docker_listing(std::string_view output, std::string runtime,
                                       std::string section, std::size_t limit) {
  const std::string opening = std::string(kItemsMarker) + "\n";
  // The marker must be the very first output; any text printed ahead of it makes the whole
  // response invalid.
  if (!output.starts_with(opening)) {
    return fail("The container runtime returned an invalid resource response");
  }
  const std::string_view rest = output.substr(opening.size());
  // The separator brings its own leading newline, and the one after the opening marker is already
  // consumed. An empty listing therefore still needs an empty line between the two markers.
  const std::string separator = "\n" + std::string(kStatsMarker) + "\n";
  const auto split = rest.find(separator);
  // A missing second marker means the output stopped early, so it is refused and a partial list is
  // not shown as a full one.
  if (split == std::string_view::npos) {
    return fail("The container runtime returned an incomplete resource response");
  }
  const auto items = json_objects(rest.substr(0, split));

  DockerPage page;
  page.runtime = std::move(runtime);
  if (section == "containers") {
    page.containers = build_items(items, container_item);
    // The page is cut before the statistics are paired, so dropped containers cost no search.
    page.has_more = keep_page(page.containers, limit);
    const auto stats = json_objects(rest.substr(split + separator.size()));
    for (auto& container : page.containers) {
      // A container without an entry, such as one that is not running, keeps its usage figures
      // unset.
      if (const Json* entry = statistics_of(container, stats)) take_statistics(container, *entry);
    }
  } else if (section == "images") {
    page.images = build_items(items, image_item);
    page.has_more = keep_page(page.images, limit);
  } else if (section == "volumes") {
    page.volumes = build_items(items, volume_item);
    page.has_more = keep_page(page.volumes, limit);
  } else {
    page.networks = build_items(items, network_item);
    page.has_more = keep_page(page.networks, limit);
  }
  // Moved last because the branches above still compare `section`.
  page.section = std::move(section);
  return page;
}

std::string_view docker_listing_script() {
  return embedded::kContainersScript;
}

// --- Choosing the runtime --------------------------------------------------------------------

Result<std::string> select_container_runtime(ServerCall& call) {
  // A runtime kept earlier on this call is reused without probing, so the later steps of one
  // operation talk to the same runtime.
  if (const auto& chosen = call.container_runtime()) return *chosen;
  const auto capabilities = TRY(call.capabilities());

  // Three outcomes are told apart: a runtime that answers is taken at once, one that refuses for
  // lack of permission is held as `fallback`, and any other failure becomes a note for the final
  // message.
  std::vector<std::string> notes;
  std::optional<std::string> fallback;
  // Docker is tried first, so it wins when both work. If Docker refuses permission but Podman
  // answers, Podman is chosen.
  for (const auto& [candidate, installed] :
       {std::pair<std::string, bool>{"docker", capabilities.docker},
        std::pair<std::string, bool>{"podman", capabilities.podman}}) {
    if (!installed) continue;
    // Both streams are read: Docker prints its "permission denied" for the daemon socket on
    // standard output, so discarding that would hide why the runtime refused.
    auto probe = call.exec(candidate + " info",
                           {.output_cap = cap_past(kProbeCap), .idle_timeout = kProbeTimeout});
    if (!probe) {
      // A cancelled call ends the search; going on would start another probe after the user had
      // stopped the operation.
      if (probe.error() == kOperationCancelled) return fail(std::move(probe).error());
      notes.push_back(fmt::format("{}: {}", candidate, probe.error()));
      continue;
    }
    if (probe->exit_status == 0) {
      call.keep_container_runtime(candidate);
      return candidate;
    }
    if (is_permission_error(*probe)) {
      // The first refusal is kept. A refusing runtime is still usable because the operations can
      // repeat their command as root.
      if (!fallback) fallback = candidate;
      continue;
    }
    notes.push_back(fmt::format("{}: {}", candidate, failure_text(*probe)));
  }
  // Reached only when no candidate answered as the login user. The fallback outranks the notes, so
  // a broken second runtime does not hide one that merely needs root.
  if (fallback) {
    call.keep_container_runtime(*fallback);
    return *fallback;
  }
  // Every installed candidate that reaches this point has left a note, so an empty list means
  // neither runtime is installed.
  if (!notes.empty()) {
    return fail(
        fmt::format("No usable container runtime is available. {}", fmt::join(notes, "; ")));
  }
  return fail("Docker or Podman is not installed on this server");
}

// --- Listing ---------------------------------------------------------------------------------

Result<DockerListing> check_docker_listing(const std::string& section, std::uint64_t offset,
                                           std::uint64_t limit) {
  // An unknown section is an error, but a limit out of range is quietly brought within 1 to 5000:
  // 0 becomes 1 and 9000 becomes 5000. The offset is passed on as given.
  if (!is_one_of(section, kSections)) return fail("Unknown Docker section");
  return DockerListing{section, offset,
                       static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 5000))};
}

Result<DockerPage> get_docker(ServerCall& call, const DockerListing& listing) {
  auto runtime = TRY(select_container_runtime(call));
  // The script takes its arguments by position: runtime, section, offset, limit. The same limit
  // goes to the reader below, which uses it to tell whether more items follow.
  const auto output = TRY(call.escalating_script(
      docker_listing_script(),
      {runtime, listing.section, std::to_string(listing.offset), std::to_string(listing.limit)},
      kListingCap));
  return read_docker_listing(output, std::move(runtime), listing.section, listing.limit);
}

// --- Actions ---------------------------------------------------------------------------------

Result<DockerAction> check_docker_action(const std::string& action, const std::string& target) {
  // The action has to match exactly, while the target is trimmed and must not end up empty.
  // docker_action_command_line depends on this check because it quotes only the target.
  if (!is_one_of(action, kActions)) return fail("Unsupported Docker action");
  auto trimmed = trim(target);
  if (trimmed.empty()) return fail("Choose a Docker resource first");
  return DockerAction{action, std::move(trimmed)};
}

std::string docker_action_command_line(std::string_view runtime, const DockerAction& action) {
  const std::string target = shell_quote(action.target);
  const std::string_view verb = action.action;
  // These names are not runtime commands as they stand, except "rm", so each is spelled out:
  // "volume-rm" on `data` becomes "docker volume rm" followed by the quoted name.
  if (verb == "rm") return fmt::format("{} rm {}", runtime, target);
  if (verb == "rmi") return fmt::format("{} image rm {}", runtime, target);
  if (verb == "volume-rm") return fmt::format("{} volume rm {}", runtime, target);
  if (verb == "network-rm") return fmt::format("{} network rm {}", runtime, target);
  if (verb == "volume-create") return fmt::format("{} volume create {}", runtime, target);
  if (verb == "network-create") return fmt::format("{} network create {}", runtime, target);
  // What remains of the accepted actions (start, stop, restart, pause, unpause) is already the
  // runtime's own verb.
  return fmt::format("{} {} {}", runtime, verb, target);
}

Result<> docker_action(ServerCall& call, const DockerAction& action) {
  const auto runtime = TRY(select_container_runtime(call));
  const std::string line = docker_action_command_line(runtime, action);
  const auto output = TRY(call.run(line));
  // The output is dropped; success or the failure text is all the caller gets.
  TRY(escalate_on_permission(call, line, output, std::nullopt, kCommandTimeout));
  return {};
}

// --- Shell -----------------------------------------------------------------------------------

Result<std::string> check_container(const std::string& container) {
  auto trimmed = trim(container);
  if (trimmed.empty()) return fail("Choose a container first");
  return trimmed;
}

// Works out the command a terminal should run to open a shell in the container, without opening
// it. The running check also settles whether sudo is needed, and the shell trials and the returned
// command then use the same answer.
Result<ContainerExec> container_exec(ServerCall& call, const std::string& container) {
  const auto runtime = TRY(select_container_runtime(call));
  const std::string quoted = shell_quote(container);
  const std::string check =
      fmt::format("{} inspect --format {} {}", runtime, shell_quote("{{.State.Running}}"), quoted);
  const ExecOptions probe{.output_cap = cap_past(kProbeCap), .idle_timeout = kCommandTimeout};

  bool sudo = false;
  auto running = TRY(call.exec(check, probe));
  if (running.exit_status != 0) {
    if (!is_permission_error(running)) return fail(failure_text(running));
    // Passwordless sudo is tested by itself first, so that its absence gives the access advice and
    // not sudo's own error text.
    const auto sudo_check = TRY(call.run("sudo -n true"));
    if (sudo_check.exit_status != 0) return fail(std::string(kExecNeedsAccess));
    sudo = true;
    // Repeats the same check as root. A failure now concerns the container or the runtime, so its
    // own text is returned.
    running = TRY(call.exec(sudo_wrapped(check, true), probe));
    if (running.exit_status != 0) return fail(failure_text(running));
  }
  // The template prints "true" or "false" followed by a newline, hence the trim.
  if (trim(running.stdout_text) != "true") {
    return fail("Start the container before opening an exec shell.");
  }

  for (const auto shell : kContainerShells) {
    // "-c exit" starts the shell and leaves at once, which proves it exists without touching the
    // container. There is no -it here because the trial is not interactive.
    const std::string attempt = fmt::format("{} exec {} {} -c {}", runtime, quoted,
                                            shell_quote(shell), shell_quote("exit"));
    const auto output = TRY(call.run(sudo_wrapped(attempt, sudo)));
    if (output.exit_status == 0) {
      // The leading "exec" replaces the login shell, so the terminal session ends together with
      // the container's shell. The inner "exec -it" is the runtime's own subcommand with a
      // terminal attached.
      return ContainerExec{fmt::format("exec {}{} exec -it {} {}", sudo ? "sudo -n " : "", runtime,
                                       quoted, shell_quote(shell)),
                           std::string(shell)};
    }
    // Statuses 126 and 127 mean the shell could not be executed or was not found, so the next one
    // is tried. This has to come before the permission test, since a 126 can carry "permission
    // denied" about the file inside the container.
    if (output.exit_status == 126 || output.exit_status == 127) continue;
    if (is_permission_error(output)) return fail(std::string(kExecNeedsAccess));
    return fail(failure_text(output));
  }
  return fail(std::string(kNoContainerShell));
}

// --- Logs ------------------------------------------------------------------------------------

Result<std::optional<std::string>> log_time_filter(const std::optional<std::string>& since) {
  // A missing or blank filter means no filter. A value that is returned is ready for the command
  // line, so it must not be quoted again.
  if (!since) return std::optional<std::string>{};
  std::string value = trim(*since);
  if (value.empty()) return std::optional<std::string>{};
  // The explicit length 3 is needed because the set begins with a NUL, where a plain C string
  // would end and leave nothing to look for.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return fail("Invalid log time filter");
  }
  // Goes out unquoted, unlike the value below, so that the server's shell receives the expression
  // as written.
  if (value == "today") return std::optional<std::string>{std::string(kTodayExpression)};
  // Docker takes durations in the form "1h", not the spoken phrase.
  if (value == "1 hour ago") value = "1h";
  return std::optional<std::string>{shell_quote(value)};
}

Result<DockerLogs> check_docker_logs(const std::string& container, std::uint32_t lines,
                                     const std::optional<std::string>& since) {
  auto name = TRY(check_container(container));
  auto filter = TRY(log_time_filter(since));
  // The line count is clamped, not refused: 0 asks for 1 line and 20000 for 5000.
  return DockerLogs{std::move(name), std::clamp<std::uint32_t>(lines, 1, 5000), std::move(filter)};
}

std::string docker_logs_command_line(std::string_view runtime, const DockerLogs& logs) {
  std::string line = fmt::format("{} logs --tail {}", runtime, logs.lines);
  // `since` comes from log_time_filter with its quoting done; a second pass would send the quotes
  // themselves to the runtime.
  if (logs.since) line += " --since " + *logs.since;
  return line + " " + shell_quote(logs.container);
}

namespace {

// Logs and inspection: 1 MiB of output, repeated as root on a permission failure, cut to 1 MiB
// with a note.
Result<std::string> shown_output(ServerCall& call, const std::string& line) {
  const auto output = TRY(call.exec(
      line, {.output_cap = cap_past(kShownOutputLimit), .idle_timeout = kCommandTimeout}));
  auto done = TRY(escalate_on_permission(call, line, output, kShownOutputLimit, kCommandTimeout));
  // `done` holds the first run's output, or the second's when the command had to be repeated as
  // root.
  return truncate_output(std::move(done.stdout_text));
}

}  // namespace

Result<std::string> docker_logs(ServerCall& call, const DockerLogs& logs) {
  const auto runtime = TRY(select_container_runtime(call));
  return shown_output(call, docker_logs_command_line(runtime, logs));
}

// --- Inspection ------------------------------------------------------------------------------

Result<DockerInspect> check_docker_inspect(const std::string& target, const std::string& kind) {
  auto trimmed = trim(target);
  if (trimmed.empty()) return fail("Choose a Docker resource first");
  // The kind is written unquoted into the command line, so only the four listed words may pass.
  if (!is_one_of(kind, kInspectKinds)) return fail("Unsupported Docker resource");
  return DockerInspect{std::move(trimmed), kind};
}

std::string docker_inspect_command_line(std::string_view runtime, const DockerInspect& inspect) {
  // A container uses the bare "inspect"; the other kinds name themselves, as in "docker image
  // inspect" and the quoted target.
  if (inspect.kind == "container") {
    return fmt::format("{} inspect {}", runtime, shell_quote(inspect.target));
  }
  return fmt::format("{} {} inspect {}", runtime, inspect.kind, shell_quote(inspect.target));
}

Result<std::string> docker_inspect(ServerCall& call, const DockerInspect& inspect) {
  const auto runtime = TRY(select_container_runtime(call));
  return shown_output(call, docker_inspect_command_line(runtime, inspect));
}

// --- Pull ------------------------------------------------------------------------------------

Result<std::string> check_image(const std::string& image) {
  auto trimmed = trim(image);
  if (trimmed.empty()) return fail("Enter an image name");
  return trimmed;
}

Result<std::string> docker_pull(ServerCall& call, const std::string& image) {
  const auto runtime = TRY(select_container_runtime(call));
  const std::string line = fmt::format("{} pull {}", runtime, shell_quote(image));
  // A pull may stay silent for long stretches while layers arrive, so it gets 300 seconds of idle
  // time where other commands get 35. The repeat as root gets the same.
  const auto output = TRY(call.exec(line, {.idle_timeout = kPullTimeout}));
  return TRY(escalate_on_permission(call, line, output, std::nullopt, kPullTimeout)).stdout_text;
}

// --- Creation --------------------------------------------------------------------------------

DockerCreateInput decode_docker_create(const Json& json) {
  expect_object(json, "DockerCreateInput");
  DockerCreateInput input;
  // The image is the one required field. For the lists, the flags and the text options, an absent
  // key leaves the option out or at the default set by DockerCreateInput.
  input.image = decode_string(required_field(json, "image"));
  const auto strings = [&](std::string_view key, std::vector<std::string>& out) {
    if (const Json* value = optional_field(json, key)) out = decode_string_array(*value);
  };
  input.name = optional_string_field(json, "name");
  input.command = optional_string_field(json, "command");
  strings("ports", input.ports);
  strings("environment", input.environment);
  strings("volumes", input.volumes);
  strings("networks", input.networks);
  input.restart_policy = optional_string_field(json, "restartPolicy");
  if (const Json* value = optional_field(json, "detached")) input.detached = decode_bool(*value);
  if (const Json* value = optional_field(json, "removeOnExit")) {
    input.remove_on_exit = decode_bool(*value);
  }
  input.memory_limit = optional_string_field(json, "memoryLimit");
  input.cpu_limit = optional_string_field(json, "cpuLimit");
  return input;
}

Result<DockerCreateInput> check_docker_create(const DockerCreateInput& input) {
  // Only the image is checked here; blank options and unknown restart policies are left out later,
  // when the command line is built.
  if (is_blank(input.image)) return fail("Enter a Docker image");
  return input;
}

// Builds a "run" line in the order the runtime demands: options, image, command. Whatever follows
// the image belongs to the container's command, so a new option has to be added before it.
std::string docker_create_command_line(std::string_view runtime, const DockerCreateInput& input) {
  const auto given = [](const std::optional<std::string>& value) {
    return value && !is_blank(*value);
  };
  std::string line = fmt::format("{} run", runtime);
  if (input.detached) line += " -d";
  if (input.remove_on_exit) line += " --rm";
  if (given(input.name)) line += " --name " + shell_quote(*input.name);
  // A policy outside the known four is left out without an error, and the container then gets the
  // runtime's default.
  if (input.restart_policy && is_one_of(*input.restart_policy, kRestartPolicies)) {
    line += " --restart " + shell_quote(*input.restart_policy);
  }
  if (given(input.memory_limit)) line += " --memory " + shell_quote(*input.memory_limit);
  if (given(input.cpu_limit)) line += " --cpus " + shell_quote(*input.cpu_limit);
  // The option is repeated for each value that is not blank: ports "8080:80" and "8443:443" give
  // two -p options, each with its value quoted separately.
  const auto each = [&](std::string_view option, const std::vector<std::string>& values) {
    for (const auto& value : values) {
      if (!is_blank(value)) line += fmt::format(" {} {}", option, shell_quote(value));
    }
  };
  each("-p", input.ports);
  each("-e", input.environment);
  each("-v", input.volumes);
  each("--network", input.networks);
  line += " " + shell_quote(input.image);
  // The command travels as one argument to sh inside the container, so pipes and variables in it
  // are handled there and not by the server's shell. The image must therefore contain sh.
  if (given(input.command)) line += " sh -lc " + shell_quote(*input.command);
  return line;
}

Result<std::string> docker_create(ServerCall& call, const DockerCreateInput& input) {
  const auto runtime = TRY(select_container_runtime(call));
  const std::string line = docker_create_command_line(runtime, input);
  const auto output = TRY(call.run(line));
  // A detached run prints the new container's id; otherwise this is what the container itself
  // wrote.
  if (output.exit_status == 0) return trim(output.stdout_text);
  if (is_permission_error(output)) {
    return trim(TRY(call.privileged(line, std::nullopt, kCommandTimeout)).stdout_text);
  }
  // 127 is the "command not found" status. It gets this explanation only when a command was given,
  // because only then did the line add sh; otherwise the runtime's own text is returned.
  if (output.exit_status == 127 && input.command && !is_blank(*input.command)) {
    return fail(fmt::format(
        "The image could not run the requested command through sh (exit status 127). It may be a "
        "shell-less/distroless image. Runtime detail: {}",
        failure_text(output)));
  }
  return fail(failure_text(output));
}

}  // namespace qm
