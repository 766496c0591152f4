/*
 * Turns the output of one shell script run into the dashboard's JSON cards. get_dashboard sends
 * overview_script to the server, passes what it printed to read_overview, and stores the
 * capabilities found there on the connection before it returns the cards. read_overview splits the
 * output by its marker and gives each section to its own parser, which fills a plain struct or
 * list and leaves defaults where values are missing. The parsers share no state, so the order they
 * run in does not matter. Sums and differences of the server's counters saturate, so inconsistent
 * figures do not wrap around.
 */
#include "screens/overview.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "core/text.h"
#include "core/time_text.h"
#include "embedded/screens/overview.sh.h"

namespace qm {
namespace {

constexpr std::chrono::seconds kOverviewIdleTimeout{35};
// The line of overview.sh that the capabilities probe takes the place of.
constexpr std::string_view kProbePlaceholder =
    "# The capabilities probe (ssh/capabilities.sh) runs here, as one line.\n";

// Unsigned subtraction that stops at 0: 5 minus 8 gives 0, where plain arithmetic would wrap to a
// huge number. The operands are read from a server and may disagree, such as more free swap than
// total swap.
std::uint64_t floor_subtract(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// A whole of 0, as on a server without swap, gives 0 percent; dividing would produce a NaN or an
// infinity for the JSON.
double percent_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// --- CPU ---

std::vector<std::uint64_t> counters(const std::string* line) {
  std::vector<std::uint64_t> numbers;
  // A key the section lacks arrives as a null pointer and becomes an empty list, which
  // busy_percent reads as too short.
  if (!line) return numbers;
  // Words that are not numbers are dropped, so positions count numbers and not words: "cpu 100 0
  // 50 800 50" gives 800 at index 3 whether or not the label is there.
  for (auto token : split_words(*line)) {
    if (auto number = parse_number<std::uint64_t>(token)) numbers.push_back(*number);
  }
  return numbers;
}

std::uint64_t total_of(const std::vector<std::uint64_t>& numbers) {
  std::uint64_t total = 0;
  for (auto n : numbers) total = saturating_add(total, n);
  return total;
}

// The share of the interval between the two samples that the processors spent neither idle nor
// waiting for I/O (the 4th and 5th counters of /proc/stat's "cpu" line).
double busy_percent(const std::vector<std::uint64_t>& before,
                    const std::vector<std::uint64_t>& after) {
  // Indexes 3 and 4 are read below, so both samples need at least five numbers; otherwise the
  // share is 0.
  if (before.size() < 5 || after.size() < 5) return 0.0;
  const std::uint64_t total_before = total_of(before);
  const std::uint64_t total_after = total_of(after);
  // Equal totals leave no interval to divide by, and a smaller second total means the counters
  // went backwards. Neither yields a share, and the subtraction below relies on this test.
  if (total_after <= total_before) return 0.0;
  const std::uint64_t elapsed = total_after - total_before;
  // Example: 100 0 50 800 50 and then 150 0 70 920 60 have totals 1000 and 1200, so 200 ticks
  // elapsed. Idle plus waiting grew from 850 to 980, which is 130, leaving 70 busy, or 35 percent.
  const std::uint64_t idle =
      floor_subtract(saturating_add(after[3], after[4]), saturating_add(before[3], before[4]));
  const std::uint64_t busy = floor_subtract(elapsed, idle);
  return std::min(100.0, percent_of(busy, elapsed));
}

// --- JSON of the cards ---

Json card(std::string_view kind) {
  Json json = Json::object();
  json["kind"] = kind;
  return json;
}

}  // namespace

// The text is assembled on the first call and lives until the program ends, so the returned view
// stays valid. C++ runs the initializer of the static once, even when several threads arrive
// together.
std::string_view overview_script() {
  static const std::string script = [] {
    std::string text(embedded::kOverviewScript);
    // The placeholder must match its line in overview.sh byte for byte, newline included. If the
    // two drift apart, find returns npos and replace throws std::out_of_range.
    const auto at = text.find(kProbePlaceholder);
    // The replaced text ends with a newline, so one is put back; without it the script's next line
    // would be joined to the probe.
    text.replace(at, kProbePlaceholder.size(), std::string(capabilities_probe()) + "\n");
    return text;
  }();
  return script;
}

Sections split_overview_sections(std::string_view output) {
  return split_sections(output, kOverviewMarker);
}

HostIdentity parse_profile(std::string_view section) {
  const KeyValues values = parse_key_values(section);
  HostIdentity identity;
  if (const auto* hostname = value_of(values, "hostname")) identity.hostname = trim(*hostname);
  if (const auto* kernel = value_of(values, "kernel")) identity.kernel = trim(*kernel);
  return identity;
}

CpuCard parse_cpu(std::string_view section) {
  const KeyValues values = parse_key_values(section);
  CpuCard cpu;
  // A model made only of blanks counts as missing and leaves the default name in place.
  if (const auto* model = value_of(values, "model"); model && !trim(*model).empty()) {
    cpu.model = trim(*model);
  }
  if (const auto* cores = value_of(values, "cores")) {
    // Some servers answer 0 or a word; the card always counts at least one core.
    cpu.cores = parse_number<std::uint32_t>(trim(*cores)).value_or(0);
    if (cpu.cores == 0) cpu.cores = 1;
  }
  // The section carries two readings of the same counters, taken at different moments, because a
  // single reading only tells the average since boot.
  cpu.percent =
      busy_percent(counters(value_of(values, "before")), counters(value_of(values, "after")));
  return cpu;
}

MemoryCard parse_memory(std::string_view section) {
  // The keys are views into the section, so the map must not outlive it. They keep their colon, as
  // in "MemTotal:", and the lookups below spell it too.
  std::map<std::string_view, std::uint64_t, std::less<>> bytes;
  for (auto line : split_lines(section)) {
    const auto tokens = split_words(line);
    if (tokens.empty()) continue;
    // The second word is the amount in KiB. A line without one, or with one that is not a number,
    // is stored as 0, which field() also returns for a missing key.
    const auto kib = tokens.size() > 1 ? parse_number<std::uint64_t>(tokens[1]) : std::nullopt;
    bytes.insert_or_assign(tokens[0], kib_to_bytes(kib.value_or(0)));
  }
  auto field = [&](std::string_view key) -> std::uint64_t {
    const auto found = bytes.find(key);
    return found == bytes.end() ? 0 : found->second;
  };

  const std::uint64_t total = field("MemTotal:");
  // Zero covers both a missing line and a reported 0, so either one leads to the estimate.
  std::uint64_t available = field("MemAvailable:");
  if (available == 0) {
    // Kernels before 3.14 print no MemAvailable: estimate it the way the kernel does, from what
    // is free or could be freed at once; shared memory looks cached but cannot be dropped.
    std::uint64_t reclaimable = 0;
    for (auto key : {"MemFree:", "Buffers:", "Cached:", "SReclaimable:"}) {
      reclaimable = saturating_add(reclaimable, field(key));
    }
    // Example in KiB: total 1000, free 100, buffers 50, cached 300, reclaimable slab 50 and shared
    // 100 give 500 - 100 = 400 available, so 600 used and 60 percent. The cap at total keeps the
    // available figure within the machine's memory.
    available = std::min(total, floor_subtract(reclaimable, field("Shmem:")));
  }

  MemoryCard card;
  // Used is derived from available memory, so cache that can be dropped does not count as used.
  card.memory.used_bytes = floor_subtract(total, available);
  card.memory.free_bytes = available;
  card.memory.total_bytes = total;
  card.memory.percent = percent_of(card.memory.used_bytes, total);
  const std::uint64_t swap_total = field("SwapTotal:");
  card.swap.used_bytes = floor_subtract(swap_total, field("SwapFree:"));
  card.swap.total_bytes = swap_total;
  card.swap.percent = percent_of(card.swap.used_bytes, swap_total);
  return card;
}

std::vector<DiskUsage> parse_storage(std::string_view section, std::size_t limit) {
  std::vector<DiskUsage> disks;
  const auto lines = split_lines(section);
  // The first line is df's header.
  for (std::size_t i = 1; i < lines.size() && disks.size() < limit; ++i) {
    const auto columns = split_words(lines[i]);
    // A row needs five columns and at least one word of mount point; a shorter one is skipped and
    // does not count towards the limit.
    if (columns.size() < 6) continue;
    const auto total = parse_number<std::uint64_t>(columns[1]);
    const auto used = parse_number<std::uint64_t>(columns[2]);
    const auto available = parse_number<std::uint64_t>(columns[3]);
    // Pseudo file systems (proc, sysfs, cgroup) report no blocks at all.
    if (!total || !used || !available || *total == 0) continue;
    // df prints "40%", and the number parser gets the bare "40". A "-" does not parse and ends as
    // 0 percent below.
    std::string_view capacity = columns[4];
    while (capacity.ends_with('%')) capacity.remove_suffix(1);

    DiskUsage disk;
    // A mount point may hold blanks; df prints it last, so the rest of the line is the mount.
    for (std::size_t c = 5; c < columns.size(); ++c) {
      // The words are joined with single blanks: "/mnt/my disk" arrives as columns 5 and 6 and is
      // put together again.
      if (c > 5) disk.mount += ' ';
      disk.mount += columns[c];
    }
    disk.filesystem = columns[0];
    disk.used_bytes = kib_to_bytes(*used);
    disk.available_bytes = kib_to_bytes(*available);
    disk.total_bytes = kib_to_bytes(*total);
    disk.percent = parse_number<double>(capacity).value_or(0.0);
    disks.push_back(std::move(disk));
  }
  return disks;
}

UptimeCard parse_uptime(std::string_view section) {
  const auto lines = split_lines(section);
  UptimeCard uptime;
  // The first line holds the uptime as a whole number of seconds; anything else gives 0.
  if (!lines.empty()) uptime.seconds = parse_number<std::uint64_t>(trim(lines[0])).value_or(0);
  if (lines.size() < 2) return uptime;
  // /proc/loadavg: three averages, then the running/total tasks and the last process id.
  const auto tokens = split_words(lines[1]);
  std::size_t read = 0;
  // The bound of three matches the size of load_averages, so read cannot run past the array.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, tokens.size()); ++i) {
    if (auto value = parse_number<double>(tokens[i])) uptime.load_averages[read++] = *value;
  }
  return uptime;
}

std::vector<NetworkInterface> parse_network(std::string_view section) {
  std::vector<NetworkInterface> interfaces;
  // `ip -o addr` lines: "2: eth0    inet 10.0.0.5/24 brd ... scope global eth0\ ...".
  for (auto line : split_lines(section)) {
    const auto tokens = split_words(line);
    if (tokens.size() < 4) continue;
    const auto family = std::ranges::find_if(
        tokens, [](std::string_view token) { return token == "inet" || token == "inet6"; });
    if (family == tokens.end() || family + 1 == tokens.end()) continue;
    const std::string_view name = tokens[1];
    const std::string address(*(family + 1));
    const auto known = std::ranges::find(interfaces, name, &NetworkInterface::name);
    // An interface has one line per address, so a name seen before gains an address. Interfaces
    // keep the order in which they first appeared.
    if (known != interfaces.end()) {
      known->addresses.push_back(address);
    } else {
      interfaces.push_back({std::string(name), {address}});
    }
  }
  if (!interfaces.empty()) return interfaces;
  // Without `ip` the section holds `hostname -I`: bare addresses, no interface names.
  const auto addresses = split_words(section);
  if (addresses.empty()) return interfaces;
  interfaces.push_back({"network", {addresses.begin(), addresses.end()}});
  return interfaces;
}

// The JSON keys are written out separately from the field names: renaming a field leaves the
// page's data alone, while renaming a key changes what the page receives.
Json to_json(const MemoryStats& m) {
  Json json = Json::object();
  json["usedBytes"] = m.used_bytes;
  json["freeBytes"] = m.free_bytes;
  json["totalBytes"] = m.total_bytes;
  json["percent"] = m.percent;
  return json;
}

Json to_json(const SwapStats& s) {
  Json json = Json::object();
  json["usedBytes"] = s.used_bytes;
  json["totalBytes"] = s.total_bytes;
  json["percent"] = s.percent;
  return json;
}

Json to_json(const DiskUsage& d) {
  Json json = Json::object();
  json["mount"] = d.mount;
  json["filesystem"] = d.filesystem;
  json["usedBytes"] = d.used_bytes;
  json["availableBytes"] = d.available_bytes;
  json["totalBytes"] = d.total_bytes;
  json["percent"] = d.percent;
  return json;
}

Json to_json(const NetworkInterface& n) {
  Json json = Json::object();
  json["name"] = n.name;
  json["addresses"] = n.addresses;
  return json;
}

Overview read_overview(const std::string& server_id, std::string_view output,
                       std::string connected_at) {
  // The sections hold views or text tied to this call's output, so everything is parsed and copied
  // into the cards before returning.
  const Sections sections = split_overview_sections(output);
  Overview overview;
  overview.capabilities = parse_capabilities(section_text(sections, "capabilities"));
  const HostIdentity host = parse_profile(section_text(sections, "profile"));
  const CpuCard cpu = parse_cpu(section_text(sections, "cpu"));
  const MemoryCard memory = parse_memory(section_text(sections, "memory"));
  const UptimeCard uptime = parse_uptime(section_text(sections, "uptime"));

  Json profile = card("profile");
  // The profile card combines two sections: the host names from "profile" and the capabilities
  // from the probe's section.
  profile["summary"] = to_json(summarize_connection(
      server_id, host.hostname, host.kernel, overview.capabilities, std::move(connected_at)));
  Json cpu_card = card("cpu");
  cpu_card["cpuPercent"] = cpu.percent;
  cpu_card["cpuCores"] = cpu.cores;
  cpu_card["cpuModel"] = cpu.model;
  Json memory_card = card("memory");
  memory_card["memory"] = to_json(memory.memory);
  memory_card["swap"] = to_json(memory.swap);
  Json storage = card("storage");
  storage["disks"] = to_json_array(parse_storage(section_text(sections, "storage")));
  Json uptime_card = card("uptime");
  uptime_card["uptimeSeconds"] = uptime.seconds;
  uptime_card["loadAverages"] = uptime.load_averages;
  Json network = card("network");
  network["interfaces"] = to_json_array(parse_network(section_text(sections, "network")));

  // The array fixes the card order the header promises, whatever order the script printed its
  // sections in.
  overview.cards = Json::array({std::move(profile), std::move(cpu_card), std::move(memory_card),
                                std::move(storage), std::move(uptime_card), std::move(network)});
  return overview;
}

Result<Json> get_dashboard(ServerCall& call) {
  // "LC_ALL=C sh -s" with the script on standard input: one command for the whole screen.
  const std::string output =
      TRY(call.script(overview_script(), {}, kOverviewOutputCap, kOverviewIdleTimeout));
  // A failed run has already returned through TRY above, so neither partial cards nor partial
  // capabilities come from it.
  Overview overview = read_overview(call.profile().id, output, now_text());
  // The capabilities and the cards are separate members, so moving the first out leaves the cards
  // intact for the return.
  call.keep_capabilities(std::move(overview.capabilities));
  return std::move(overview.cards);
}

}  // namespace qm
