/*
 * Lists remote folders a page at a time and loads and saves text files for an editor, each call
 * over its own SFTP session. Paths are raw bytes when sent to the server and go through shown()
 * for messages and display; remote_file also keeps an escaped form when the display form would
 * lose bytes. Long transfers and listings check for a cancel between steps. A save is expected to
 * pass check_remote_write first, as write_remote_file does not check the size or convert the path
 * itself.
 */
#include "files/remote_files.h"

#include <fmt/format.h>

#include <vector>

#include "core/decode.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "files/remote_path.h"
#include "files/sftp.h"
#include "ssh/server_call.h"

namespace qm {
namespace {

// The unit of both reading and writing, and so the most data moved between two cancel checks. A
// file at the 5,242,880 byte limit is exactly 40 blocks.
constexpr std::size_t kBlockSize = 131'072;

std::string kind_of(const RemoteAttributes& attributes) {
  if (attributes.is_symlink()) return "symlink";
  if (attributes.is_directory()) return "directory";
  // Whatever is neither a link nor a folder ends up here, sockets and devices included.
  return "file";
}

RemoteFile remote_file(std::string_view folder, const RemoteEntry& entry) {
  RemoteFile file;
  file.name = shown(entry.name);
  file.path = join_remote(shown(folder), file.name);
  // The escaped path is kept only where it differs from the displayed one. A name of "a" and byte
  // FF in /srv is displayed with U+FFFD, which cannot be turned back, while the raw path carries
  // U+EFFF for that byte.
  if (std::string raw = escape_remote_bytes(join_remote(folder, entry.name)); raw != file.path) {
    file.raw_path = std::move(raw);
  }
  const RemoteAttributes& a = entry.attributes;
  file.kind = kind_of(a);
  file.size_bytes = a.size.value_or(0);
  if (a.modified_at) file.modified_at = static_cast<std::int64_t>(*a.modified_at);
  if (a.mode) file.permissions = permission_text(*a.mode);
  file.uid = a.uid;
  file.gid = a.gid;
  file.hidden = entry.name.starts_with('.');
  return file;
}

}  // namespace

RemotePathRequest decode_remote_path_request(const Json& value) {
  expect_object(value, "struct RemotePathRequest");
  RemotePathRequest request;
  // A rawPath from an earlier listing can be sent back as the path: its escapes become the
  // original bytes here.
  request.path = remote_path_argument(decode_string(required_field(value, "path")));
  if (const Json* hidden = optional_field(value, "showHidden")) {
    request.show_hidden = decode_bool(*hidden);
  }
  if (const Json* offset = optional_field(value, "offset")) {
    request.offset = decode_unsigned(*offset, UINT64_MAX, "usize");
  }
  request.limit = decode_unsigned(required_field(value, "limit"), UINT64_MAX, "usize");
  return request;
}

Json to_json(const RemoteFile& file) {
  Json json = Json::object();
  json["name"] = file.name;
  json["path"] = file.path;
  json["kind"] = file.kind;
  json["sizeBytes"] = file.size_bytes;
  json["modifiedAt"] = optional_json(file.modified_at);
  json["permissions"] = optional_json(file.permissions);
  json["uid"] = optional_json(file.uid);
  json["gid"] = optional_json(file.gid);
  json["hidden"] = file.hidden;
  if (file.raw_path) json["rawPath"] = *file.raw_path;
  return json;
}

std::string permission_text(std::uint32_t mode) {
  std::string text(9, '-');
  for (int bit = 0; bit < 9; ++bit) {
    // The mask starts at the owner's read bit and moves right, while bit % 3 picks the letter.
    // Mode 0640 matches at positions 0, 1 and 3 and gives "rw-r-----".
    if (mode & (0400u >> bit)) text[static_cast<std::size_t>(bit)] = "rwx"[bit % 3];
  }
  return text;
}

Result<Page<RemoteFile>> list_remote_files(ServerCall& call, const RemotePathRequest& request) {
  const PageWindow window = page_window(request.offset, request.limit);
  auto sftp = TRY(Sftp::open(call));
  const auto failed = [&](const std::string& reason) {
    return fail(fmt::format("Could not list {}: {}", shown(request.path), reason));
  };
  SftpHandle folder = sftp.open_folder(request.path);
  if (!folder) return failed(sftp.error());

  std::vector<RemoteFile> rows;
  rows.reserve(window.limit + 1);
  std::uint64_t skipped = 0;
  // Runs until one row more than the page is held; that extra row shows that more entries follow.
  // With a limit of 100 it stops at 101 rows.
  while (rows.size() <= window.limit) {
    TRY(call.check_cancelled());
    auto entry = sftp.read_entry(folder.get());
    if (!entry) return failed(entry.error());
    // A successful read without an entry marks the end of the folder.
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    if (name == "." || name == "..") continue;
    if (name.starts_with('.') && !request.show_hidden) continue;
    // Skipping comes after the filters, so the offset counts only entries the caller would see.
    // Pages fit together only if showHidden stays the same between requests.
    if (skipped < window.offset) {
      ++skipped;
      continue;
    }
    rows.push_back(remote_file(request.path, **entry));
  }
  return make_page(std::move(rows), window);
}

Result<std::string> read_remote_file(ServerCall& call, const std::string& argument) {
  const std::string path = remote_path_argument(argument);
  auto sftp = TRY(Sftp::open(call));
  SftpHandle file = sftp.open_file(path, LIBSSH2_FXF_READ, 0644);
  if (!file) return fail(fmt::format("Could not open {}: {}", shown(path), sftp.error()));
  std::string data;
  std::vector<char> block(kBlockSize);
  while (true) {
    TRY(call.check_cancelled());
    auto got = sftp.read_fully(file.get(), block.data(), block.size());
    if (!got) return fail(fmt::format("Could not read {}: {}", shown(path), got.error()));
    data.append(block.data(), *got);
    // Checked after each block, so an oversized file is given up at most one block past the limit
    // instead of being read whole.
    if (data.size() > kEditorSizeLimit) return fail(std::string(kEditorTooLarge));
    // A block that is not full means the end of the file. A file whose size is a multiple of the
    // block size takes one more read, which returns 0 bytes.
    if (*got < block.size()) break;
  }
  // A zero byte is valid UTF-8, so the check further down would let it through.
  if (data.find('\0') != std::string::npos) {
    return fail("That file looks binary and cannot be previewed in the editor");
  }
  // Saving replaces the file with the editor's text: bytes the editor could not show would be
  // lost, so such a file is not opened at all.
  if (!is_valid_utf8(data)) {
    return fail("That file is not UTF-8 text, and saving it from the editor would change it");
  }
  return data;
}

Result<RemoteWrite> check_remote_write(const std::string& path, const std::string& content) {
  if (content.size() > kEditorSizeLimit) return fail(std::string(kEditorTooLarge));
  return RemoteWrite{remote_path_argument(path), content};
}

namespace {

// The body of a save once the temporary file exists; the caller removes it on failure.
Result<> fill_temporary(ServerCall& call, Sftp& sftp, SftpHandle file, const RemoteWrite& write,
                        const std::string& temporary, std::optional<std::uint32_t> mode) {
  // Empty content skips the loop and leaves the temporary file empty, which saves an empty file.
  for (std::size_t at = 0; at < write.content.size(); at += kBlockSize) {
    TRY(call.check_cancelled());
    const std::string_view block = std::string_view(write.content).substr(at, kBlockSize);
    if (!sftp.write_all(file.get(), block)) {
      return fail(fmt::format("Could not write {}: {}", shown(temporary), sftp.error()));
    }
  }
  if (mode && !sftp.set_permissions(file.get(), *mode)) {
    return fail(
        fmt::format("Could not preserve permissions for {}: {}", shown(write.path), sftp.error()));
  }
  // Closes the file before the caller renames it. The handle is owned by this function, so an
  // early return closes it too, before the caller removes the temporary file.
  file.reset();
  return call.check_cancelled();
}

}  // namespace

Result<> write_remote_file(ServerCall& call, const RemoteWrite& write) {
  auto sftp = TRY(Sftp::open(call));
  std::optional<std::uint32_t> mode;
  // A failed stat is no error: the target may not exist yet, and the new file then keeps the mode
  // it was created with.
  if (auto existing = sftp.stat(write.path); existing && existing->mode) {
    // Drops the file type bits and keeps the permission and special bits: 0100644 becomes 0644.
    mode = *existing->mode & 07777;
  }
  const std::string_view name = remote_file_name(write.path);
  if (name.empty()) return fail("Choose a file to save");
  // The new UUID keeps two saves of the same file from sharing a temporary file, and the leading
  // dot keeps it out of listings without hidden files.
  const std::string temporary =
      beside(write.path, fmt::format(".{}.quillmere-{}.tmp", name, new_uuid_v4()));

  SftpHandle file =
      sftp.open_file(temporary, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
  if (!file) return fail(fmt::format("Could not write {}: {}", shown(temporary), sftp.error()));
  if (auto filled = fill_temporary(call, sftp, std::move(file), write, temporary, mode); !filled) {
    (void)sftp.remove_file(temporary);
    return filled;
  }
  // A value here means failure, the reverse of the other calls on sftp.
  if (auto failure = sftp.replace_by_rename(temporary, write.path, Overwrite::Yes)) {
    if (!failure->kept_temporary) (void)sftp.remove_file(temporary);
    return fail(fmt::format("Could not save {}: {}", shown(write.path), failure->reason));
  }
  return {};
}

}  // namespace qm
