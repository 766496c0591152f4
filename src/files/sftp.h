// SFTP on a server call's session: the channel, open files, and the requests the file commands
// share, with libssh2's errors in words.
//
//   auto sftp = TRY(Sftp::open(call));                 // "Could not open SFTP subsystem: ..."
//   auto file = sftp.open_file(path, LIBSSH2_FXF_READ, 0644);
//   if (!file) return fail(fmt::format("Could not open {}: {}", path, sftp.error()));
//
// Every path goes to the server as data in an SFTP request, never through a shell. The session
// stays in blocking mode (as the cached session is kept); commands check for cancellation
// between requests. replace_by_rename() is the one way a finished temporary file takes the
// place of its target (the editor's saves and uploads).
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm {

class ServerCall;

struct SftpHandleCloser {
  void operator()(LIBSSH2_SFTP_HANDLE* handle) const { libssh2_sftp_close_handle(handle); }
};
using SftpHandle = std::unique_ptr<LIBSSH2_SFTP_HANDLE, SftpHandleCloser>;

// What a stat or a directory read tells of an entry.
struct RemoteAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mode;  // file type and permission bits
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint64_t> modified_at;

  bool is_directory() const;
  bool is_symlink() const;
};
[[nodiscard]] RemoteAttributes remote_attributes(const LIBSSH2_SFTP_ATTRIBUTES& attributes);

// One entry of a folder: the name as the server's bytes.
struct RemoteEntry {
  std::string name;
  RemoteAttributes attributes;
};

enum class Overwrite { No, Yes };

class Sftp {
 public:
  static Result<Sftp> open(ServerCall& call);
  Sftp(Sftp&&) noexcept = default;

  LIBSSH2_SFTP* get() const { return m_sftp.get(); }
  // The last failure in words: the SFTP status ("No such file") or libssh2's session error.
  [[nodiscard]] std::string error() const;

  [[nodiscard]] SftpHandle open_file(std::string_view path, unsigned long flags, long mode);
  [[nodiscard]] SftpHandle open_folder(std::string_view path);
  [[nodiscard]] Result<RemoteAttributes> stat(std::string_view path);   // follows links
  [[nodiscard]] Result<RemoteAttributes> lstat(std::string_view path);  // does not
  [[nodiscard]] bool set_permissions(std::string_view path, std::uint32_t mode);
  [[nodiscard]] bool set_permissions(LIBSSH2_SFTP_HANDLE* file, std::uint32_t mode);
  [[nodiscard]] bool rename(std::string_view from, std::string_view to, long flags);
  [[nodiscard]] bool remove_file(std::string_view path);
  [[nodiscard]] bool remove_folder(std::string_view path);
  [[nodiscard]] bool make_folder(std::string_view path, long mode);

  // The next entry of an open folder ("." and ".." included), none at its end; the error is the
  // failure in words.
  [[nodiscard]] Result<std::optional<RemoteEntry>> read_entry(LIBSSH2_SFTP_HANDLE* folder);
  // A whole folder without "." and "..", checking for cancellation before each entry.
  [[nodiscard]] Result<std::vector<RemoteEntry>> list(std::string_view path);

  // Writes all of `data` (libssh2 keeps several requests in flight for a large buffer).
  [[nodiscard]] bool write_all(LIBSSH2_SFTP_HANDLE* file, std::string_view data);
  // Fills `buffer` as far as the file goes; returns the bytes read (fewer only at the end) or
  // fails with the error in words.
  [[nodiscard]] Result<std::size_t> read_fully(LIBSSH2_SFTP_HANDLE* file, char* buffer,
                                               std::size_t size);

  // Makes a remote folder with mode 0755; an existing folder there is fine. Tells whether the
  // folder was made just now (so it is known to be empty). The error is a whole sentence
  // ("Could not create remote folder ...").
  [[nodiscard]] Result<bool> ensure_folder(std::string_view path);

  // Moves the finished temporary file `from` onto `target`. With Overwrite::Yes an existing
  // target is replaced atomically: OpenSSH's SFTP (version 3) refuses to rename onto an
  // existing file, so after the SFTP renames the replacement is `mv -f` on the server (a
  // rename(2), as the login user). Only a server without a shell gets "remove the target, then
  // rename"; if that rename fails the temporary file is kept and named in the error, because it
  // then holds the only copy. On failure the error is the reason in words; `kept_temporary`
  // tells the caller not to remove `from`.
  struct RenameFailure {
    std::string reason;
    bool kept_temporary = false;
  };
  [[nodiscard]] std::optional<RenameFailure> replace_by_rename(std::string_view from,
                                                               std::string_view target,
                                                               Overwrite overwrite);

 private:
  struct Deleter {
    void operator()(LIBSSH2_SFTP* sftp) const { libssh2_sftp_shutdown(sftp); }
  };
  Sftp(ServerCall& call, LIBSSH2_SFTP* sftp) : m_call(&call), m_sftp(sftp) {}

  ServerCall* m_call;
  std::unique_ptr<LIBSSH2_SFTP, Deleter> m_sftp;
};

// Builds the name of a temporary file beside `target`: its folder, "/" and `name`, or `name`
// alone for a bare relative target.
[[nodiscard]] std::string beside(std::string_view target, std::string_view name);

// An SFTP status code in words ("No such file or directory").
[[nodiscard]] std::string sftp_status_text(unsigned long status);

// Text from the server's bytes for the page (paths in messages and events).
[[nodiscard]] std::string shown(std::string_view bytes);

}  // namespace qm
