/*
 * Turns the text printed by the two disk scripts into structures, and those into JSON. A snapshot
 * is one script run whose output is split at kDiskMarker into named sections, each handed to its
 * own parser. Mounts pass through three steps in a fixed order: parsing, adding inode figures,
 * then sorting and cutting. The directory parser serves both commands and leaves the limit on
 * entries to its callers. The parsers share no state and skip lines they cannot read, so a command
 * fails only when its script call does.
 */
#include "screens/disk.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <compare>
#include <limits>
#include <utility>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "embedded/screens/disk.sh.h"
#include "embedded/screens/disk_varlog.sh.h"

namespace qm {
namespace {

constexpr std::size_t kSnapshotOutputCap = 0x200000;
constexpr std::chrono::seconds kSnapshotIdleTimeout{150};
constexpr std::size_t kVarlogOutputCap = 0x20000;
constexpr std::chrono::seconds kVarlogIdleTimeout{35};

// Removes every trailing percent sign, so "42%" becomes "42" and a lone "%" becomes empty. The
// result is a view into the caller's text.
std::string_view strip_percent(std::string_view text) {
  while (text.ends_with('%')) text.remove_suffix(1);
  return text;
}

// Empty parts add nothing, so leading, doubled and trailing slashes do not change the count:
// "/var//log/" gives 2 and "/" gives 0.
std::uint32_t path_depth(std::string_view path) {
  std::uint32_t depth = 0;
  for (auto part : split_fields(path, '/')) depth += part.empty() ? 0 : 1;
  return depth;
}

// A Docker size unit's multiplier; an unknown unit counts bytes.
double docker_unit(std::string_view unit) {
  // Names are compared exactly and are all lower case, so the caller must lower the unit first.
  // Plain units are decimal and those with an "i" binary: "kb" is 1000, "kib" 1024.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"", 1.0},       {"b", 1.0},        {"k", 1e3},         {"kb", 1e3},    {"m", 1e6},
      {"mb", 1e6},     {"g", 1e9},        {"gb", 1e9},        {"t", 1e12},    {"tb", 1e12},
      {"p", 1e15},     {"pb", 1e15},      {"e", 1e18},        {"eb", 1e18},   {"ki", 1024.0},
      {"kib", 1024.0}, {"mi", 1048576.0}, {"mib", 1048576.0}, {"gi", 0x1p30}, {"gib", 0x1p30},
      {"ti", 0x1p40},  {"tib", 0x1p40},
  };
  for (const auto& [name, multiplier] : kUnits) {
    if (name == unit) return multiplier;
  }
  return 1.0;
}

// Converting a double outside the integer's range is undefined behaviour, so both ends are handled
// before the cast.
std::uint64_t clamp_to_u64(double value) {
  // Written as a negation so that NaN, which fails every ordering comparison, also gives 0.
  if (!(value > 0)) return 0;
  // 2^64 is the first double past the range.
  if (value >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Asks parse_storage for all rows without a limit: cutting here, before order_mounts has sorted,
// could lose the fullest mounts. The three inode fields start empty.
std::vector<DiskMount> parse_mounts(std::string_view section) {
  std::vector<DiskMount> mounts;
  for (auto& usage : parse_storage(section, std::numeric_limits<std::size_t>::max())) {
    mounts.push_back(DiskMount{std::move(usage), std::nullopt, std::nullopt, std::nullopt});
  }
  return mounts;
}

// Device and mount point must both match, because one device can be mounted in several places. A
// line without a matching mount is dropped, and a mount without a line keeps its inode fields
// empty.
void apply_inodes(std::vector<DiskMount>& mounts, std::string_view section) {
  for (auto line : split_lines(section)) {
    const auto fields = split_fields(line);
    if (fields.size() < 6 || fields[0] != "inode") continue;
    std::string mount_point(fields[5]);
    // Fields past the sixth still belong to the mount point and are joined back with one space
    // each: "/mnt/a" and "b" become "/mnt/a b".
    for (std::size_t i = 6; i < fields.size(); ++i) (mount_point += ' ') += fields[i];
    const auto found = std::ranges::find_if(mounts, [&](const DiskMount& mount) {
      return mount.usage.filesystem == fields[1] && mount.usage.mount == mount_point;
    });
    if (found == mounts.end()) continue;
    // Each figure is read separately, so one that is not a number leaves just its own field empty.
    found->inode_total = parse_number<std::uint64_t>(fields[2]);
    found->inode_used = parse_number<std::uint64_t>(fields[3]);
    found->inode_percent = parse_number<double>(strip_percent(fields[4]));
  }
}

void order_mounts(std::vector<DiskMount>& mounts) {
  // std::strong_order also ranks NaN, which a plain comparison of floating-point values would not,
  // so the sort gets a consistent order.
  std::ranges::stable_sort(mounts, [](const DiskMount& a, const DiskMount& b) {
    return std::strong_order(a.usage.percent, b.usage.percent) > 0;
  });
  // The cut must follow the sort, so that the mounts dropped are the least full.
  if (mounts.size() > kMaxDiskMounts) mounts.resize(kMaxDiskMounts);
}

// Reads "size, tab, modification time, tab, path" lines and keeps their order; nothing is sorted
// here.
std::vector<LargestFile> parse_largest_files(std::string_view section) {
  std::vector<LargestFile> files;
  for (auto line : split_lines(section)) {
    // Counts accepted files, so skipped lines do not use up the limit.
    if (files.size() == kMaxLargestEntries) break;
    // The path is everything after the second tab, tabs in it included.
    const auto first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    const auto size = parse_number<std::uint64_t>(line.substr(0, first));
    if (!size) continue;
    std::string path = trim(line.substr(second + 1));
    if (path.empty()) continue;
    const std::string modified = trim(line.substr(first + 1, second - first - 1));
    // Drops the fraction of a second: "1700000000.25" is read as 1700000000. Without a point, find
    // gives npos and the whole text is read.
    const auto seconds =
        parse_number<std::int64_t>(std::string_view(modified).substr(0, modified.find('.')));
    // A time that is unreadable, zero or negative becomes none, but the file is still listed.
    files.push_back({std::move(path), *size,
                     seconds && *seconds > 0 ? seconds : std::optional<std::int64_t>()});
  }
  return files;
}

std::vector<LargestDirectory> parse_directories(std::string_view text) {
  std::vector<LargestDirectory> directories;
  for (auto line : split_lines(text)) {
    const auto split = split_key_value(line);
    if (!split) continue;
    const auto kib = parse_number<std::uint64_t>(split->first);
    if (!kib) continue;
    std::string path = trim(split->second);
    if (path.empty()) continue;
    // Compares with the last kept entry only. The first line's size stays, and the same path
    // further down is listed again.
    if (!directories.empty() && directories.back().path == path) continue;
    // Computed beforehand because the braces below are evaluated left to right, and path has been
    // moved from by the time depth is filled.
    const std::uint32_t depth = path_depth(path);
    directories.push_back({std::move(path), kib_to_bytes(*kib), depth});
  }
  return directories;
}

// Reads a number, optional blanks, then letters as the unit, and ignores the rest. "3.5MB (12%)"
// splits into 3.5 and "mb", giving 3,500,000; text without a leading number gives 0.
std::uint64_t parse_docker_size(std::string_view text) {
  const std::string trimmed = trim(text);
  std::string_view rest = trimmed;
  const auto number_end = rest.find_first_not_of("0123456789.");
  const double value = parse_number<double>(rest.substr(0, number_end)).value_or(0.0);
  rest.remove_prefix(number_end == std::string_view::npos ? rest.size() : number_end);
  // On empty or blank text the search returns npos; std::min limits it to the length, since
  // removing more than that is undefined.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  std::size_t letters = 0;
  while (letters < rest.size() && std::isalpha(static_cast<unsigned char>(rest[letters]))) {
    ++letters;
  }
  const std::string unit = to_lower_ascii(rest.substr(0, letters));
  // Rounds because the product can land just below a whole number, which the cast would cut down
  // by one byte.
  return clamp_to_u64(std::round(value * docker_unit(unit)));
}

// Each line needs at least five fields: the type first, the size fourth, the reclaimable space
// fifth. No such line at all means no result, which keeps "no Docker data" apart from "Docker uses
// 0 bytes".
std::optional<DockerDiskUsage> parse_docker_usage(std::string_view section) {
  DockerDiskUsage usage;
  std::uint64_t reclaimable = 0;
  bool any = false;
  for (auto line : split_lines(section)) {
    const auto fields = split_fields(line);
    if (fields.size() < 5) continue;
    any = true;
    const std::uint64_t size = parse_docker_size(fields[3]);
    reclaimable = saturating_add(reclaimable, parse_docker_size(fields[4]));
    if (fields[0] == "Images") {
      usage.images_bytes = size;
    } else if (fields[0] == "Containers") {
      usage.containers_bytes = size;
    } else if (fields[0] == "Local Volumes") {
      usage.volumes_bytes = size;
    } else if (fields[0] == "Build Cache") {
      usage.build_cache_bytes = size;
    } else {
      // Types not named above are added up, while a repeated known type replaces its earlier size.
      usage.other_bytes = saturating_add(usage.other_bytes, size);
    }
  }
  if (!any) return std::nullopt;
  // Summed after the loop from the final fields, so a replaced size is not counted. The additions
  // saturate instead of wrapping around.
  for (auto part : {usage.images_bytes, usage.containers_bytes, usage.volumes_bytes,
                    usage.build_cache_bytes, usage.other_bytes}) {
    usage.total_bytes = saturating_add(usage.total_bytes, part);
  }
  // Keeps the reclaimable figure from exceeding the total.
  usage.reclaimable_bytes = std::min(reclaimable, usage.total_bytes);
  return usage;
}

DiskExplorerSnapshot read_disk_snapshot(std::string_view output) {
  const Sections sections = split_sections(output, kDiskMarker);
  DiskExplorerSnapshot snapshot;
  snapshot.mounts = parse_mounts(section_text(sections, "mounts"));
  // Must run before order_mounts, while all mounts are still in the list to be matched.
  apply_inodes(snapshot.mounts, section_text(sections, "inodes"));
  order_mounts(snapshot.mounts);
  snapshot.largest_files = parse_largest_files(section_text(sections, "largest_files"));
  snapshot.largest_dirs = parse_directories(section_text(sections, "largest_dirs"));
  if (snapshot.largest_dirs.size() > kMaxLargestEntries) {
    snapshot.largest_dirs.resize(kMaxLargestEntries);
  }
  snapshot.docker_usage = parse_docker_usage(section_text(sections, "docker_usage"));
  return snapshot;
}

// Extends the JSON of the block usage. Unknown inode figures are written as null, which keeps them
// distinct from a real 0.
Json to_json(const DiskMount& mount) {
  Json json = to_json(mount.usage);
  json["inodeUsed"] = mount.inode_used ? Json(*mount.inode_used) : Json(nullptr);
  json["inodeTotal"] = mount.inode_total ? Json(*mount.inode_total) : Json(nullptr);
  json["inodePercent"] = mount.inode_percent ? Json(*mount.inode_percent) : Json(nullptr);
  return json;
}

Json to_json(const LargestFile& file) {
  Json json = Json::object();
  json["path"] = file.path;
  json["sizeBytes"] = file.size_bytes;
  json["modifiedAt"] = file.modified_at ? Json(*file.modified_at) : Json(nullptr);
  return json;
}

Json to_json(const LargestDirectory& directory) {
  Json json = Json::object();
  json["path"] = directory.path;
  json["sizeBytes"] = directory.size_bytes;
  json["depth"] = directory.depth;
  return json;
}

Json to_json(const DockerDiskUsage& usage) {
  Json json = Json::object();
  json["imagesBytes"] = usage.images_bytes;
  json["containersBytes"] = usage.containers_bytes;
  json["volumesBytes"] = usage.volumes_bytes;
  json["buildCacheBytes"] = usage.build_cache_bytes;
  json["otherBytes"] = usage.other_bytes;
  json["totalBytes"] = usage.total_bytes;
  json["reclaimableBytes"] = usage.reclaimable_bytes;
  return json;
}

Json to_json(const DiskExplorerSnapshot& snapshot) {
  Json json = Json::object();
  json["mounts"] = to_json_array(snapshot.mounts);
  json["largestFiles"] = to_json_array(snapshot.largest_files);
  json["largestDirs"] = to_json_array(snapshot.largest_dirs);
  json["dockerUsage"] = snapshot.docker_usage ? to_json(*snapshot.docker_usage) : Json(nullptr);
  return json;
}

Result<DiskExplorerSnapshot> get_disk_snapshot(ServerCall& call) {
  const std::string output =
      TRY(call.script(embedded::kDiskScript, {}, kSnapshotOutputCap, kSnapshotIdleTimeout));
  return read_disk_snapshot(output);
}

Result<std::vector<LargestDirectory>> get_disk_varlog(ServerCall& call) {
  const std::string output =
      TRY(call.script(embedded::kDiskVarlogScript, {}, kVarlogOutputCap, kVarlogIdleTimeout));
  auto directories = parse_directories(output);
  // Keeps the first entries, and parse_directories does not sort, so the script has to print the
  // biggest folders first.
  if (directories.size() > kMaxVarlogEntries) directories.resize(kMaxVarlogEntries);
  return directories;
}

}  // namespace qm
