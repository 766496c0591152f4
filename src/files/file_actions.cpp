/*
 * Checks a request to change one remote entry, then carries it out on the server.
 * check_file_action turns the action's name and text arguments into a FileAction with raw path
 * bytes and parsed values. remote_file_action takes that value, sends a chown to the privileged
 * command and hands every other kind to run_action with a newly opened SFTP session. It must come
 * second, since the running half uses the mode and owner as they stand, without checking them
 * again.
 */
#include "files/file_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "files/remote_path.h"
#include "files/sftp.h"
#include "ssh/server_call.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// Empty text passes, which lets parse_owner accept "1000:" and ":1000", where one side is left
// out.
bool all_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::uint32_t> parse_mode(const std::string& text) {
  std::string digits = trim(text);
  // Leading zeros add nothing to the value, so they go before the length is checked: "0755"
  // becomes "755", which the loop turns into 7*64 + 5*8 + 5 = 493.
  digits.erase(0, digits.find_first_not_of('0'));
  std::uint64_t mode = 0;
  // Eleven octal digits can hold 33 bits, so the range check below is still needed. The length
  // limit keeps a longer number from wrapping round in 64 bits and looking small enough.
  bool valid = !digits.empty() && digits.size() <= 11;
  for (char c : digits) {
    if (c < '0' || c > '7') valid = false;
    mode = mode * 8 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || mode > UINT32_MAX) {
    return fail("Permission mode must be octal, such as 644 or 755");
  }
  return static_cast<std::uint32_t>(mode);
}

// What passes holds only digits and exactly one colon. change_owner relies on this, as it puts the
// owner into the command line without quoting.
Result<std::string> parse_owner(const std::string& target) {
  const auto colon = target.find(':');
  if (colon == std::string::npos) return fail("Owner must use numeric uid:gid values");
  const std::string_view rest = std::string_view(target).substr(colon + 1);
  if (rest.find(':') != std::string_view::npos) return fail("Owner must use uid:gid");
  if (!all_digits(std::string_view(target).substr(0, colon)) || !all_digits(rest)) {
    return fail("Owner must use numeric uid:gid values");
  }
  return target;
}

// Deletes depth first, because a folder can be removed only once it is empty. The first failure or
// cancel ends the whole walk, and entries deleted by then stay deleted.
Result<> delete_entry(ServerCall& call, Sftp& sftp, const std::string& path) {
  TRY(call.check_cancelled());
  // lstat describes a symbolic link itself, so a link to a folder is removed as a single file and
  // the folder it points to is not walked.
  auto attributes = sftp.lstat(path);
  if (!attributes)
    return fail(fmt::format("Could not inspect remote path: {}", attributes.error()));
  if (!attributes->is_directory()) {
    if (!sftp.remove_file(path)) {
      return fail(fmt::format("Could not delete remote file: {}", sftp.error()));
    }
    return {};
  }
  auto entries = sftp.list(path);
  if (!entries) return fail(fmt::format("Could not read remote folder: {}", entries.error()));
  for (const auto& entry : *entries) TRY(delete_entry(call, sftp, join_remote(path, entry.name)));
  TRY(call.check_cancelled());
  if (!sftp.remove_folder(path)) {
    return fail(fmt::format("Could not delete remote folder: {}", sftp.error()));
  }
  return {};
}

Result<> change_mode(Sftp& sftp, const FileAction& action) {
  // The attributes read here are not used; the call gives a path that cannot be read its own
  // message before anything is changed.
  auto attributes = sftp.stat(action.path);
  if (!attributes) {
    return fail(fmt::format("Could not read file permissions: {}", attributes.error()));
  }
  if (!sftp.set_permissions(action.path, action.mode)) {
    return fail(fmt::format("Could not change permissions: {}", sftp.error()));
  }
  return {};
}

Result<> run_action(ServerCall& call, Sftp& sftp, const FileAction& action) {
  switch (action.kind) {
    case FileActionKind::MakeFolder:
      if (!sftp.make_folder(action.path, 0755)) {
        return fail(fmt::format("Could not create folder: {}", sftp.error()));
      }
      return {};
    case FileActionKind::Touch:
      // Without truncation: an existing file keeps its content.
      if (!sftp.open_file(action.path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT, 0644)) {
        return fail(fmt::format("Could not create file: {}", sftp.error()));
      }
      return {};
    case FileActionKind::Rename:
      if (!sftp.rename(action.path, action.new_path, LIBSSH2_SFTP_RENAME_OVERWRITE)) {
        return fail(fmt::format("Could not rename file: {}", sftp.error()));
      }
      return {};
    case FileActionKind::Delete:
      return delete_entry(call, sftp, action.path);
    case FileActionKind::Chmod:
      return change_mode(sftp, action);
    case FileActionKind::Chown:
      // remote_file_action takes chown out before it gets here, so this case ends in the error
      // below.
      break;
  }
  return fail("Unsupported file action");
}

// The one action that needs root, and the one that needs no SFTP.
Result<> change_owner(ServerCall& call, const FileAction& action) {
  // "--": a path that begins with "-" is a path, not an option.
  TRY(call.privileged(fmt::format("chown {} -- {}", action.owner, shell_quote(action.path))));
  return {};
}

}  // namespace

// For "/srv/app/a.txt" and "b.txt" the result is "/srv/app/b.txt". A bare "a.txt" has no parent,
// and joining to an empty folder would give "/b.txt", so the target is then returned alone.
std::string rename_destination(const std::string& path, const std::string& target) {
  if (target.starts_with('/')) return target;
  const std::string_view folder = remote_parent(path);
  if (folder.empty()) return target;
  return join_remote(folder, target);
}

Result<FileAction> check_file_action(const std::string& action, const std::string& path,
                                     const std::optional<std::string>& target,
                                     const std::optional<std::string>& mode) {
  static constexpr std::array<std::pair<std::string_view, FileActionKind>, 6> kActions{{
      {"mkdir", FileActionKind::MakeFolder},
      {"touch", FileActionKind::Touch},
      {"rename", FileActionKind::Rename},
      {"delete", FileActionKind::Delete},
      {"chmod", FileActionKind::Chmod},
      {"chown", FileActionKind::Chown},
  }};
  FileAction checked;
  const auto known = std::ranges::find(kActions, action, [](const auto& a) { return a.first; });
  if (known == kActions.end()) return fail("Unsupported file action");
  checked.kind = known->second;
  checked.path = remote_path_argument(path);
  switch (checked.kind) {
    case FileActionKind::Rename:
      if (!target) return fail("Choose a new name");
      // checked.path already holds raw bytes, so the new name is unescaped too before the two are
      // joined.
      checked.new_path = rename_destination(checked.path, unescape_remote_bytes(*target));
      break;
    case FileActionKind::Chmod:
      if (!mode) return fail("Enter a permission mode such as 644");
      checked.mode = TRY(parse_mode(*mode));
      break;
    case FileActionKind::Chown:
      if (!target) return fail("Enter an owner as uid:gid");
      checked.owner = TRY(parse_owner(*target));
      break;
    default:
      break;
  }
  return checked;
}

Result<> remote_file_action(ServerCall& call, const FileAction& action) {
  if (action.kind == FileActionKind::Chown) {
    TRY(change_owner(call, action));
  } else {
    auto sftp = TRY(Sftp::open(call));
    TRY(run_action(call, sftp, action));
  }
  // A cancel that arrives while the action runs is still reported here, although the change may
  // already be made on the server.
  return call.check_cancelled();
}

}  // namespace qm
