// The file browser's small changes to single entries: `remote_file_action`.
//
//   auto action = TRY(check_file_action("chmod", "/srv/app", std::nullopt, "0755"));
//   TRY(remote_file_action(call, action));
//
// check_file_action() reads and checks the arguments before any connection is made; the action
// then runs over SFTP as the login user, except "chown", which runs `chown` as root through the
// privileged runner with the path shell-quoted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace qm {

class ServerCall;

enum class FileActionKind { MakeFolder, Touch, Rename, Delete, Chmod, Chown };

struct FileAction {
  FileActionKind kind = FileActionKind::MakeFolder;
  std::string path;        // as remote_path_argument() gives it
  std::string new_path;    // rename
  std::uint32_t mode = 0;  // chmod
  std::string owner;       // chown: "uid:gid", each part digits or empty
};

[[nodiscard]] Result<FileAction> check_file_action(const std::string& action,
                                                   const std::string& path,
                                                   const std::optional<std::string>& target,
                                                   const std::optional<std::string>& mode);
[[nodiscard]] Result<> remote_file_action(ServerCall& call, const FileAction& action);

// Where a rename of `path` to `target` lands: an absolute target as it is, else beside `path`.
[[nodiscard]] std::string rename_destination(const std::string& path, const std::string& target);

}  // namespace qm
