// Disk usage: what fills a server's disks. `get_disk_snapshot` runs disk.sh once (mounts with
// block and inode use, the largest files and folders under the usual data locations, Docker's
// space) and `get_disk_varlog` measures /var/log on demand with disk_varlog.sh. Both run as the
// login user, without sudo: what the user cannot read does not count. The page shows them in
// ui/js/views/disk.js.
//
//   d.add(server_command("get_disk_snapshot", state, get_disk_snapshot));   // command_table.cpp
//
// The reading half is pure and never fails; malformed lines are skipped:
//
//   const DiskExplorerSnapshot snapshot = read_disk_snapshot(output);
//   const std::vector<LargestDirectory> folders = parse_directories(varlog_output);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "screens/overview.h"
#include "ssh/server_call.h"

namespace qm {

inline constexpr std::string_view kDiskMarker = "__QUILLMERE_DISK_V1__";
inline constexpr std::size_t kMaxDiskMounts = 24;
inline constexpr std::size_t kMaxLargestEntries = 60;
inline constexpr std::size_t kMaxVarlogEntries = 40;

// A mounted file system as df reports it, with its inode use when the server told it.
struct DiskMount {
  DiskUsage usage;
  std::optional<std::uint64_t> inode_used;
  std::optional<std::uint64_t> inode_total;
  std::optional<double> inode_percent;

  bool operator==(const DiskMount&) const = default;
};

struct LargestFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::int64_t> modified_at;  // Unix seconds; none where find cannot print it

  bool operator==(const LargestFile&) const = default;
};

struct LargestDirectory {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint32_t depth = 0;  // non-empty components of the path: /var/log has 2

  bool operator==(const LargestDirectory&) const = default;
};

struct DockerDiskUsage {
  std::uint64_t images_bytes = 0;
  std::uint64_t containers_bytes = 0;
  std::uint64_t volumes_bytes = 0;
  std::uint64_t build_cache_bytes = 0;
  std::uint64_t other_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;

  bool operator==(const DockerDiskUsage&) const = default;
};

struct DiskExplorerSnapshot {
  std::vector<DiskMount> mounts;  // fullest first, at most 24
  std::vector<LargestFile> largest_files;
  std::vector<LargestDirectory> largest_dirs;
  std::optional<DockerDiskUsage> docker_usage;  // none without a reachable Docker

  bool operator==(const DiskExplorerSnapshot&) const = default;
};

Json to_json(const DiskMount& mount);
Json to_json(const LargestFile& file);
Json to_json(const LargestDirectory& directory);
Json to_json(const DockerDiskUsage& usage);
Json to_json(const DiskExplorerSnapshot& snapshot);

// --- Reading the output ----------------------------------------------------------------------

// df -Pk lines (the header first); every file system with blocks, in df's order.
[[nodiscard]] std::vector<DiskMount> parse_mounts(std::string_view section);
// "inode<TAB>device<TAB>total<TAB>used<TAB>percent<TAB>mount" lines onto the mount of that device
// and mount point.
void apply_inodes(std::vector<DiskMount>& mounts, std::string_view section);
// Fullest first (stable), then cut to 24.
void order_mounts(std::vector<DiskMount>& mounts);
[[nodiscard]] std::vector<LargestFile> parse_largest_files(std::string_view section);
// "KiB<TAB>path" lines, as du prints them; a path repeated right after itself counts once.
[[nodiscard]] std::vector<LargestDirectory> parse_directories(std::string_view text);
[[nodiscard]] std::optional<DockerDiskUsage> parse_docker_usage(std::string_view section);
// Docker's human sizes ("1.2GB", "512kB", "3.5MB (12%)") in bytes.
[[nodiscard]] std::uint64_t parse_docker_size(std::string_view text);

[[nodiscard]] DiskExplorerSnapshot read_disk_snapshot(std::string_view output);

// --- The commands ----------------------------------------------------------------------------

[[nodiscard]] Result<DiskExplorerSnapshot> get_disk_snapshot(ServerCall& call);
// /var/log and the folders up to three levels below it, biggest first, at most 40.
[[nodiscard]] Result<std::vector<LargestDirectory>> get_disk_varlog(ServerCall& call);

}  // namespace qm
