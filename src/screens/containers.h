// The container platform's runtime side: the containers, images, volumes and networks of a
// server's Docker or Podman a page at a time (containers with their live figures), actions on
// them, inspection, logs, image pulls, new containers, and the command line that opens a shell in
// a running container. The page shows them in ui/js/views/containers.js.
//
//   d.add(server_command("get_docker", state, checked(check_docker_listing, get_docker),
//                        arg::String{"section"}, arg::Unsigned{"offset"}, arg::Unsigned{"limit"}));
//
// Every command first picks the runtime (select_container_runtime): the connection remembers it,
// so the probe runs once per cached session. A runtime that only answers root is still chosen;
// its commands then meet a permission failure and are repeated through the privileged runner.
// The runtime's own command-line tool does everything; every name, image, command and path from
// the page reaches the server shell-quoted. Input is checked before connecting.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

// The shells looked for inside a container, in order, and what is said when it has none.
inline constexpr std::array<std::string_view, 4> kContainerShells = {"/bin/sh", "/bin/bash",
                                                                     "/bin/ash", "/bin/zsh"};
inline constexpr std::string_view kNoContainerShell =
    "No supported command shell was found in this container. It may use a distroless image.";

struct ContainerInfo {
  std::string id;
  std::string name;
  std::string image;
  std::string state;
  std::string status;
  std::string ports;
  std::optional<double> cpu_percent;
  std::optional<std::uint64_t> memory_usage_bytes;
  std::optional<std::uint64_t> memory_limit_bytes;
  std::optional<double> memory_percent;
  std::optional<std::uint64_t> network_rx_bytes;
  std::optional<std::uint64_t> network_tx_bytes;
  std::optional<std::uint64_t> block_read_bytes;
  std::optional<std::uint64_t> block_write_bytes;

  bool operator==(const ContainerInfo&) const = default;
};
Json to_json(const ContainerInfo& container);

struct DockerImage {
  std::string id;
  std::string repository;
  std::string tag;
  std::string size;  // as the runtime prints it: 187MB
  std::string created;

  bool operator==(const DockerImage&) const = default;
};
Json to_json(const DockerImage& image);

struct DockerVolume {
  std::string name;
  std::string driver;
  std::string mountpoint;  // never read: always empty

  bool operator==(const DockerVolume&) const = default;
};
Json to_json(const DockerVolume& volume);

struct DockerNetwork {
  std::string id;
  std::string name;
  std::string driver;
  std::string scope;

  bool operator==(const DockerNetwork&) const = default;
};
Json to_json(const DockerNetwork& network);

struct DockerPage {
  std::string runtime;
  std::string section;
  std::vector<ContainerInfo> containers;
  std::vector<DockerImage> images;
  std::vector<DockerVolume> volumes;
  std::vector<DockerNetwork> networks;
  bool has_more = false;
};
Json to_json(const DockerPage& page);

struct ContainerExec {
  std::string command;  // for an interactive terminal
  std::string shell;
};
Json to_json(const ContainerExec& exec);

// --- Reading the output ----------------------------------------------------------------------

// "12.50%" as 12.5; none when it is no number.
[[nodiscard]] std::optional<double> read_stat_percent(std::string_view text);
// "1.5GiB", "512kB", "0B" in bytes; none when it is no size.
[[nodiscard]] std::optional<std::uint64_t> read_stat_size(std::string_view text);
// "1.5GiB / 7.7GiB": both halves; a missing second half is none.
struct StatPair {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> second;
};
[[nodiscard]] StatPair read_stat_pair(std::string_view text);

// The listing script's output for `section` (already checked), at most `limit` items.
[[nodiscard]] Result<DockerPage> read_docker_listing(std::string_view output, std::string runtime,
                                                     std::string section, std::size_t limit);

// The listing script (containers.sh beside this file) as it is sent.
[[nodiscard]] std::string_view docker_listing_script();

// --- Choosing the runtime --------------------------------------------------------------------

// "docker" or "podman": the connection's earlier choice, else the first installed one that
// answers, else the first that refused for lack of permission.
[[nodiscard]] Result<std::string> select_container_runtime(ServerCall& call);

// --- The commands ----------------------------------------------------------------------------

struct DockerListing {
  std::string section;
  std::uint64_t offset = 0;
  std::size_t limit = 1;
};
[[nodiscard]] Result<DockerListing> check_docker_listing(const std::string& section,
                                                         std::uint64_t offset, std::uint64_t limit);
[[nodiscard]] Result<DockerPage> get_docker(ServerCall& call, const DockerListing& listing);

struct DockerAction {
  std::string action;
  std::string target;  // trimmed
};
[[nodiscard]] Result<DockerAction> check_docker_action(const std::string& action,
                                                       const std::string& target);
[[nodiscard]] std::string docker_action_command_line(std::string_view runtime,
                                                     const DockerAction& action);
[[nodiscard]] Result<> docker_action(ServerCall& call, const DockerAction& action);

// The trimmed container name or id; "Choose a container first" when blank.
[[nodiscard]] Result<std::string> check_container(const std::string& container);
[[nodiscard]] Result<ContainerExec> container_exec(ServerCall& call, const std::string& container);

// A log time filter as it goes on a command line: none for no filter, "1 hour ago" as '1h',
// "today" as the server's own local midnight, anything else quoted.
[[nodiscard]] Result<std::optional<std::string>> log_time_filter(
    const std::optional<std::string>& since);
// The command that shows the server's local midnight, inserted unquoted.
inline constexpr std::string_view kTodayExpression =
    "\"$(date '+%Y-%m-%dT00:00:00%z' | sed 's/\\([+-][0-9][0-9]\\)\\([0-9][0-9]\\)$/\\1:\\2/')\"";

struct DockerLogs {
  std::string container;
  std::uint32_t lines = 1;
  std::optional<std::string> since;  // as it goes on the command line
};
[[nodiscard]] Result<DockerLogs> check_docker_logs(const std::string& container,
                                                   std::uint32_t lines,
                                                   const std::optional<std::string>& since);
[[nodiscard]] std::string docker_logs_command_line(std::string_view runtime,
                                                   const DockerLogs& logs);
[[nodiscard]] Result<std::string> docker_logs(ServerCall& call, const DockerLogs& logs);

struct DockerInspect {
  std::string target;
  std::string kind;
};
[[nodiscard]] Result<DockerInspect> check_docker_inspect(const std::string& target,
                                                         const std::string& kind);
[[nodiscard]] std::string docker_inspect_command_line(std::string_view runtime,
                                                      const DockerInspect& inspect);
[[nodiscard]] Result<std::string> docker_inspect(ServerCall& call, const DockerInspect& inspect);

[[nodiscard]] Result<std::string> check_image(const std::string& image);
[[nodiscard]] Result<std::string> docker_pull(ServerCall& call, const std::string& image);

struct DockerCreateInput {
  std::string image;
  std::optional<std::string> name;
  std::optional<std::string> command;
  std::vector<std::string> ports;
  std::vector<std::string> environment;
  std::vector<std::string> volumes;
  std::vector<std::string> networks;
  std::optional<std::string> restart_policy;
  bool detached = false;
  bool remove_on_exit = false;
  std::optional<std::string> memory_limit;
  std::optional<std::string> cpu_limit;
};
// The `input` argument; throws DecodeError on a missing image or a mistyped field.
[[nodiscard]] DockerCreateInput decode_docker_create(const Json& json);
[[nodiscard]] Result<DockerCreateInput> check_docker_create(const DockerCreateInput& input);
[[nodiscard]] std::string docker_create_command_line(std::string_view runtime,
                                                     const DockerCreateInput& input);
[[nodiscard]] Result<std::string> docker_create(ServerCall& call, const DockerCreateInput& input);

}  // namespace qm
