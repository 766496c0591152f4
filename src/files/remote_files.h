// Browsing, reading and writing remote files over SFTP, as the login user: the file browser's
// listing and its editor.
//
//   auto page = TRY(list_remote_files(call, {.path = "/etc", .limit = 100}));
//   auto text = TRY(read_remote_file(call, "/etc/hosts"));
//   TRY(write_remote_file(call, {"/etc/hosts", text}));   // after check_remote_write()
//
// A listing comes in the server's order, one page at a time; it stops reading the folder once
// the page and one more entry are collected. Reading refuses what the editor could not give back
// unchanged (more than 5 MiB, binary, not UTF-8). Writing goes to a temporary file beside the
// target, takes the target's permission bits, and replaces the target by rename, so a failed
// save leaves the old file as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fwd.h"
#include "core/page.h"
#include "core/result.h"

namespace qm {

class ServerCall;

inline constexpr std::size_t kEditorSizeLimit = 5'242'880;
inline constexpr std::string_view kEditorTooLarge =
    "This editor is limited to files smaller than 5 MB";

struct RemotePathRequest {
  std::string path;  // as remote_path_argument() gives it
  bool show_hidden = false;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
[[nodiscard]] RemotePathRequest decode_remote_path_request(const Json& value);

struct RemoteFile {
  std::string name;                     // UTF-8, invalid bytes as U+FFFD
  std::string path;                     // the folder, "/" and name, for people
  std::optional<std::string> raw_path;  // the bytes, escaped (remote_path.h), when not UTF-8
  std::string kind;                     // "directory", "file" or "symlink"
  std::uint64_t size_bytes = 0;
  std::optional<std::int64_t> modified_at;
  std::optional<std::string> permissions;  // "rwxr-x---"
  std::optional<std::uint32_t> uid, gid;
  bool hidden = false;

  bool operator==(const RemoteFile&) const = default;
};
Json to_json(const RemoteFile& file);

// "rwxr-xr-x" from a mode; the special bits are not shown.
[[nodiscard]] std::string permission_text(std::uint32_t mode);

[[nodiscard]] Result<Page<RemoteFile>> list_remote_files(ServerCall& call,
                                                         const RemotePathRequest& request);
[[nodiscard]] Result<std::string> read_remote_file(ServerCall& call, const std::string& path);

struct RemoteWrite {
  std::string path;
  std::string content;
};
// Checks the content before any connection is made.
[[nodiscard]] Result<RemoteWrite> check_remote_write(const std::string& path,
                                                     const std::string& content);
[[nodiscard]] Result<> write_remote_file(ServerCall& call, const RemoteWrite& write);

}  // namespace qm
