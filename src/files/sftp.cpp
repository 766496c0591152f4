/*
 * Wraps libssh2's blocking SFTP calls on the session of a server call. Sftp::open() starts the
 * subsystem, and the other methods send one request at a time through it. Those that return a bool
 * or a handle only signal failure: the reason stays in the session until a later request replaces
 * it, so error() must be called before anything else is sent. Listing, full reads and writes,
 * folder creation and replacement are built on these requests, and replacement also runs a shell
 * command on the same call when the SFTP renames fail.
 */
#include "files/sftp.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"
#include "files/remote_path.h"
#include "ssh/failure_text.h"
#include "ssh/libssh2_handles.h"
#include "ssh/server_call.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// The file type is a number within these bits, not a set of flags, so it has to be masked and
// compared whole. A socket (0140000) also has the bit of a directory (0040000) set, and a plain
// bit test would take it for one.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;
constexpr std::uint32_t kSymlinkType = 0120000;

}  // namespace

// The position in the table is the status code, so the order of the texts must not change: 2 gives
// "No such file or directory". Codes past the table keep their number, so 22 gives "SFTP status
// 22".
std::string sftp_status_text(unsigned long status) {
  static constexpr std::array<std::string_view, 22> kTexts{"Success",
                                                           "End of file",
                                                           "No such file or directory",
                                                           "Permission denied",
                                                           "Failure",
                                                           "Bad message",
                                                           "No connection",
                                                           "Connection lost",
                                                           "Operation not supported",
                                                           "Invalid handle",
                                                           "No such path",
                                                           "File already exists",
                                                           "Write protected",
                                                           "No media",
                                                           "No space left on the file system",
                                                           "Quota exceeded",
                                                           "Unknown principal",
                                                           "Lock conflict",
                                                           "Folder not empty",
                                                           "Not a folder",
                                                           "Invalid file name",
                                                           "Too many symbolic links"};
  if (status < kTexts.size()) return std::string(kTexts[status]);
  return fmt::format("SFTP status {}", status);
}

namespace {

unsigned int length_of(std::string_view path) {
  return static_cast<unsigned int>(path.size());
}

}  // namespace

// Mode 0040755 masked with 0170000 leaves 0040000, a directory. When the server sent no mode the
// answer is false, so false can also mean that the type is unknown.
bool RemoteAttributes::is_directory() const {
  return mode && (*mode & kTypeMask) == kDirectoryType;
}
// Meant for attributes from lstat() or a folder read. After stat() a link that resolves is
// described by its target, and this is false.
bool RemoteAttributes::is_symlink() const {
  return mode && (*mode & kTypeMask) == kSymlinkType;
}

// libssh2 marks in `flags` which fields the server filled in. The others stay empty here instead
// of becoming 0, so a caller can tell an unknown size from an empty file.
RemoteAttributes remote_attributes(const LIBSSH2_SFTP_ATTRIBUTES& attributes) {
  RemoteAttributes out;
  if (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) out.size = attributes.filesize;
  if (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    out.mode = static_cast<std::uint32_t>(attributes.permissions);
  }
  if (attributes.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
    out.uid = static_cast<std::uint32_t>(attributes.uid);
    out.gid = static_cast<std::uint32_t>(attributes.gid);
  }
  if (attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) out.modified_at = attributes.mtime;
  return out;
}

// The returned object keeps a pointer to `call`, which must outlive it.
Result<Sftp> Sftp::open(ServerCall& call) {
  TRY(call.check_cancelled());
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(call.session().get());
  if (!sftp) {
    return fail(fmt::format("Could not open SFTP subsystem: {}", ssh_error(call.session().get())));
  }
  return Sftp(call, sftp);
}

// The SFTP status is only meaningful when the session's last error says that the server refused a
// request. For other failures, such as a lost connection, it could be left over from an earlier
// request, so the session's own error is used.
std::string Sftp::error() const {
  LIBSSH2_SESSION* session = m_call->session().get();
  if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    return sftp_status_text(libssh2_sftp_last_error(m_sftp.get()));
  }
  return ssh_error(session);
}

// The handle is empty on failure, with the reason left for error(). The path is passed with its
// length, so the view needs no terminating zero. The handle must be closed before this Sftp is
// destroyed.
SftpHandle Sftp::open_file(std::string_view path, unsigned long flags, long mode) {
  return SftpHandle(libssh2_sftp_open_ex(m_sftp.get(), path.data(), length_of(path), flags, mode,
                                         LIBSSH2_SFTP_OPENFILE));
}

SftpHandle Sftp::open_folder(std::string_view path) {
  return SftpHandle(
      libssh2_sftp_open_ex(m_sftp.get(), path.data(), length_of(path), 0, 0, LIBSSH2_SFTP_OPENDIR));
}

Result<RemoteAttributes> Sftp::stat(std::string_view path) {
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (libssh2_sftp_stat_ex(m_sftp.get(), path.data(), length_of(path), LIBSSH2_SFTP_STAT,
                           &attributes) != 0) {
    return fail(error());
  }
  return remote_attributes(attributes);
}

Result<RemoteAttributes> Sftp::lstat(std::string_view path) {
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (libssh2_sftp_stat_ex(m_sftp.get(), path.data(), length_of(path), LIBSSH2_SFTP_LSTAT,
                           &attributes) != 0) {
    return fail(error());
  }
  return remote_attributes(attributes);
}

// Permissions only: a request that also carried the size would truncate the file to it.
bool Sftp::set_permissions(std::string_view path, std::uint32_t mode) {
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  attributes.permissions = mode;
  return libssh2_sftp_stat_ex(m_sftp.get(), path.data(), length_of(path), LIBSSH2_SFTP_SETSTAT,
                              &attributes) == 0;
}

// Works on the open handle, so it reaches the same file even if its path has been renamed
// meanwhile. As with the path form, only the permissions flag is set.
bool Sftp::set_permissions(LIBSSH2_SFTP_HANDLE* file, std::uint32_t mode) {
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  attributes.permissions = mode;
  return libssh2_sftp_fsetstat(file, &attributes) == 0;
}

bool Sftp::rename(std::string_view from, std::string_view to, long flags) {
  return libssh2_sftp_rename_ex(m_sftp.get(), from.data(), length_of(from), to.data(),
                                length_of(to), flags) == 0;
}

bool Sftp::remove_file(std::string_view path) {
  return libssh2_sftp_unlink_ex(m_sftp.get(), path.data(), length_of(path)) == 0;
}

bool Sftp::remove_folder(std::string_view path) {
  return libssh2_sftp_rmdir_ex(m_sftp.get(), path.data(), length_of(path)) == 0;
}

bool Sftp::make_folder(std::string_view path, long mode) {
  return libssh2_sftp_mkdir_ex(m_sftp.get(), path.data(), length_of(path), mode) == 0;
}

// The return value of the read is the length of the name, 0 at the end of the folder and negative
// on failure. The name is built from that length, so its bytes are kept as the server sent them.
Result<std::optional<RemoteEntry>> Sftp::read_entry(LIBSSH2_SFTP_HANDLE* folder) {
  // Names longer than a file system allows (255 bytes on most) still fit.
  std::array<char, 4096> name{};
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  const int got =
      libssh2_sftp_readdir_ex(folder, name.data(), name.size(), nullptr, 0, &attributes);
  if (got < 0) return fail(error());
  if (got == 0) return std::optional<RemoteEntry>();
  return RemoteEntry{std::string(name.data(), static_cast<std::size_t>(got)),
                     remote_attributes(attributes)};
}

// A failure or cancellation part way discards the entries read so far, and the handle closes
// itself on every return.
Result<std::vector<RemoteEntry>> Sftp::list(std::string_view path) {
  SftpHandle folder = open_folder(path);
  if (!folder) return fail(error());
  std::vector<RemoteEntry> entries;
  while (true) {
    TRY(m_call->check_cancelled());
    auto entry = TRY(read_entry(folder.get()));
    if (!entry) break;
    if (entry->name == "." || entry->name == "..") continue;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// One write may accept only part of the data, so the accepted bytes are cut from the front and the
// rest is offered again. Empty data succeeds without a request. After false, an unknown part of
// the data may already be in the file.
bool Sftp::write_all(LIBSSH2_SFTP_HANDLE* file, std::string_view data) {
  while (!data.empty()) {
    const auto sent = libssh2_sftp_write(file, data.data(), data.size());
    if (sent < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A single read may return less than asked before the end of the file, so reading goes on until
// the buffer is full or a read gives 0. With a size of 100 and a file of 70 bytes left, the result
// is 70.
Result<std::size_t> Sftp::read_fully(LIBSSH2_SFTP_HANDLE* file, char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const auto got = libssh2_sftp_read(file, buffer + filled, size - filled);
    if (got < 0) return fail(error());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Tries to create first and looks only after a refusal, so a folder made by someone else in
// between is still accepted.
Result<bool> Sftp::ensure_folder(std::string_view path) {
  if (make_folder(path, 0755)) return true;
  // Taken before stat(), whose own request would replace the error of the failed creation.
  const std::string reason = error();
  auto existing = stat(path);
  if (existing && existing->is_directory()) return false;
  if (existing) {
    return fail(fmt::format("Could not create remote folder {}: a non-folder entry already exists",
                            shown(path)));
  }
  return fail(fmt::format("Could not create remote folder {}: {}", shown(path), reason));
}

// Goes from the gentlest way to the most drastic: SFTP renames, then mv on the server, then
// removing the target and renaming. An empty result means success.
std::optional<Sftp::RenameFailure> Sftp::replace_by_rename(std::string_view from,
                                                           std::string_view target,
                                                           Overwrite overwrite) {
  constexpr long kAll =
      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
  if (overwrite == Overwrite::No) {
    if (rename(from, target, LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE) ||
        rename(from, target, kAll)) {
      return std::nullopt;
    }
    return RenameFailure{error()};
  }
  // The second attempt drops the atomic and native flags, in case that combination is what was
  // refused.
  if (rename(from, target, kAll) || rename(from, target, LIBSSH2_SFTP_RENAME_OVERWRITE)) {
    return std::nullopt;
  }
  // Kept now because stat() and the command below replace the session's last error.
  std::string reason = error();
  // mv would move the file into a folder standing at the target (or reached by a link there).
  auto existing = stat(target);
  if (existing && existing->is_directory()) return RenameFailure{"A folder is in the way"};
  // Both paths are quoted for the shell, and "--" keeps a path that begins with a dash from being
  // read as an option.
  const auto moved =
      m_call->run(fmt::format("mv -f -- {} {}", shell_quote(from), shell_quote(target)));
  if (moved && moved->exit_status == 0) return std::nullopt;
  // An empty `moved` means the command gave no result. If cancellation is the cause, it ends here,
  // before the target could be removed below.
  if (!moved && is_cancelled(m_call->token())) return RenameFailure{moved.error()};
  if (moved) reason = failure_text(*moved);
  if (existing) {
    // If the target cannot be removed it is still in place, so the earlier reason is reported and
    // the caller may delete the temporary file.
    if (!remove_file(target)) return RenameFailure{reason};
    // The target is gone by now, so `from` holds the only copy of the content. The flag tells the
    // caller to leave it there, and the message says where it is.
    if (!rename(from, target, kAll)) {
      return RenameFailure{fmt::format("{}; the new content is kept in {}", error(), shown(from)),
                           true};
    }
    return std::nullopt;
  }
  return RenameFailure{reason};
}

// For "/srv/a.conf" and "t" this gives "/srv/t", for "/a.conf" it gives "/t", and for the bare
// "a.conf" just "t", which stays relative like its target.
std::string beside(std::string_view target, std::string_view name) {
  const std::string_view folder = remote_parent(target);
  if (folder.empty()) return std::string(name);
  return join_remote(folder, name);
}

// For display only: bytes that are not valid UTF-8 are lost, so the result must not be used as a
// path in a request.
std::string shown(std::string_view bytes) {
  return decode_utf8_lossy(bytes);
}

}  // namespace qm
