// The overview (the dashboard): the first screen of a connected server, gathered by one run of
// the overview script (overview.sh beside this file) and returned as six cards — profile, cpu,
// memory, storage, uptime, network — in that order. The page shows them in ui/js/views/overview.js.
//
//   d.add(server_command("get_dashboard", state, get_dashboard));   // app/command_table.cpp
//
// The same run refreshes the capabilities the connection keeps, so the other administration
// screens see current values after every dashboard load. The reading half works on the script's
// output alone and never fails; a missing or malformed value falls back to a default:
//
//   const Sections sections = split_overview_sections(output);
//   const MemoryCard memory = parse_memory(section_text(sections, "memory"));
//   const Overview overview = read_overview(server_id, output, now_text());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/script_output.h"
#include "ssh/capabilities.h"
#include "ssh/server_call.h"

namespace qm {

// What the script may print on either stream before the run fails.
inline constexpr std::size_t kOverviewOutputCap = 262'144;

// The overview script's text, as it is sent to the server's sh: overview.sh with the
// capabilities probe in its place.
std::string_view overview_script();

// --- Reading the output ----------------------------------------------------------------------

inline constexpr std::string_view kOverviewMarker = "__QUILLMERE_OVERVIEW_V1__";
[[nodiscard]] Sections split_overview_sections(std::string_view output);

struct HostIdentity {
  std::string hostname = "unknown";
  std::string kernel = "unknown";

  bool operator==(const HostIdentity&) const = default;
};
[[nodiscard]] HostIdentity parse_profile(std::string_view section);

struct CpuCard {
  double percent = 0.0;
  std::uint32_t cores = 1;
  std::string model = "Unknown CPU";

  bool operator==(const CpuCard&) const = default;
};
[[nodiscard]] CpuCard parse_cpu(std::string_view section);

struct MemoryStats {
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;  // the memory available to new work, not only the unused pages
  std::uint64_t total_bytes = 0;
  double percent = 0.0;

  bool operator==(const MemoryStats&) const = default;
};
struct SwapStats {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0.0;

  bool operator==(const SwapStats&) const = default;
};
struct MemoryCard {
  MemoryStats memory;
  SwapStats swap;

  bool operator==(const MemoryCard&) const = default;
};
[[nodiscard]] MemoryCard parse_memory(std::string_view section);

inline constexpr std::size_t kMaxDisks = 20;
struct DiskUsage {
  std::string mount;
  std::string filesystem;
  std::uint64_t used_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0.0;  // as df reported it

  bool operator==(const DiskUsage&) const = default;
};
// df -Pk lines, the header first: the first `limit` file systems that have blocks, in df's order.
[[nodiscard]] std::vector<DiskUsage> parse_storage(std::string_view section,
                                                   std::size_t limit = kMaxDisks);

struct UptimeCard {
  std::uint64_t seconds = 0;
  std::array<double, 3> load_averages{};

  bool operator==(const UptimeCard&) const = default;
};
[[nodiscard]] UptimeCard parse_uptime(std::string_view section);

struct NetworkInterface {
  std::string name;
  std::vector<std::string> addresses;  // with prefix length, as the server printed them

  bool operator==(const NetworkInterface&) const = default;
};
[[nodiscard]] std::vector<NetworkInterface> parse_network(std::string_view section);

Json to_json(const MemoryStats& memory);
Json to_json(const SwapStats& swap);
Json to_json(const DiskUsage& disk);
Json to_json(const NetworkInterface& interface);

// Everything one script run says: the six cards (each a JSON object whose "kind" names it, its
// other members beside it) and the capabilities to keep.
struct Overview {
  ServerCapabilities capabilities;
  Json cards;
};
[[nodiscard]] Overview read_overview(const std::string& server_id, std::string_view output,
                                     std::string connected_at);

// --- The command -----------------------------------------------------------------------------

// `get_dashboard`: runs the overview script (as the login user, no sudo), keeps the
// capabilities it found and returns the six cards. A failed run — non-zero exit, too much output,
// 35 seconds of silence — fails the whole command with the script runner's text.
[[nodiscard]] Result<Json> get_dashboard(ServerCall& call);

}  // namespace qm
