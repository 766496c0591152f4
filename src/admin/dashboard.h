// The dashboard: the first screen of a connected server, gathered by one run of the overview
// script (overview.sh beside this file) and returned as six cards — profile, cpu, memory,
// storage, uptime, network — in that order.
//
//   auto cards = TRY(get_dashboard(state, server_id, operation_id));   // a JSON array
//
// The same run refreshes the capabilities the connection keeps, so the other administration
// screens see current values after every dashboard load. The reading half works on the script's
// output alone and never fails; a missing or malformed value falls back to a default:
//
//   const OverviewSections sections = split_sections(output);
//   const MemoryCard memory = parse_memory(section_text(sections, "memory"));
//   const Overview overview = read_overview(server_id, output, now_text());
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "ssh/capabilities.h"

namespace qm {

// What the script may print on either stream before the run fails.
inline constexpr std::size_t kOverviewOutputCap = 262'144;

// The overview script's text, as it is sent to the server's sh.
std::string_view overview_script();

// --- Reading the output ----------------------------------------------------------------------

// Section name to the section's text: every line of it followed by "\n".
using OverviewSections = std::map<std::string, std::string, std::less<>>;

[[nodiscard]] OverviewSections split_sections(std::string_view output);
// A section the script never opened reads as empty.
[[nodiscard]] std::string_view section_text(const OverviewSections& sections,
                                            std::string_view name);

// "key<TAB>value" lines, neither side trimmed; lines without a tab are ignored and the last of
// a repeated key wins.
using KeyValues = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] KeyValues parse_key_values(std::string_view text);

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
[[nodiscard]] std::vector<DiskUsage> parse_storage(std::string_view section);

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

// Runs the overview script on the server's cached connection (as the login user, no sudo), keeps
// the capabilities it found and returns the six cards. A failed run — non-zero exit, too much
// output, 35 seconds of silence — fails the whole command with the script runner's text.
[[nodiscard]] Result<Json> get_dashboard(AppState& state, const std::string& server_id,
                                         const std::optional<std::string>& operation_id);

}  // namespace qm
