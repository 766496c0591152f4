// upload_path: see transfers.h.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/error_object.h"
#include "core/ids.h"
#include "core/json.h"
#include "files/remote_path.h"
#include "files/sftp.h"
#include "files/transfer_report.h"
#include "ssh/server_call.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kListedConflicts = 5;

// What goes where: the folders to make and the files to send, in walk order.
struct UploadItem {
  fs::path local;
  std::string target;  // remote path (the server's bytes)
  bool folder = false;
};

struct UploadPlan {
  std::vector<UploadItem> items;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  bool folder = false;
};

std::string shown_local(const fs::path& path) {
  return shown(path.native());
}

// Files are regular files and links to them (sent as their content). Folders are real folders;
// links to folders, dangling links, pipes and devices are left out: reading a pipe would wait
// forever.
void add_walked(UploadPlan& plan, const fs::directory_entry& entry, const fs::path& root,
                std::string_view remote_root) {
  std::error_code error;
  const auto status = entry.symlink_status(error);
  if (error) return;
  const std::string target =
      join_remote(remote_root, entry.path().lexically_relative(root).generic_string());
  if (fs::is_directory(status)) {
    plan.items.push_back({entry.path(), target, true});
  } else if (fs::is_regular_file(status)) {
    plan.items.push_back({entry.path(), target, false});
    ++plan.total_files;
    plan.total_bytes += entry.file_size(error);
  } else if (fs::is_symlink(status) && fs::is_regular_file(entry.status(error))) {
    plan.items.push_back({entry.path(), target, false});
  }
}

Result<UploadPlan> plan_upload(const fs::path& local, const std::string& remote_root) {
  std::error_code error;
  const auto status = fs::symlink_status(local, error);
  if (!fs::exists(status)) {
    if (error && error != std::errc::no_such_file_or_directory) {
      return fail(fmt::format("Could not inspect upload source: {}", error.message()));
    }
    return fail("The local upload source does not exist");
  }
  UploadPlan plan;
  plan.folder = fs::is_directory(status);
  if (!plan.folder) {
    const std::string name = local.filename().native();
    if (name.empty() || name == "." || name == "..") return fail("Choose a local file to upload");
    plan.items.push_back({local, join_remote(remote_root, name), false});
    plan.total_files = 1;
    plan.total_bytes = fs::file_size(local, error);
    if (error) plan.total_bytes = 0;
    return plan;
  }
  fs::recursive_directory_iterator walk(local, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return fail(fmt::format("Could not inspect upload source: {}", error.message()));
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) break;
    add_walked(plan, *walk, local, remote_root);
  }
  return plan;
}

// The names in each remote folder, read once per folder for the conflict check.
class RemoteNames {
 public:
  explicit RemoteNames(Sftp& sftp) : m_sftp(sftp) {}
  bool exists(const std::string& path) {
    const std::string folder(remote_parent(path));
    auto [at, fresh] = m_folders.try_emplace(folder);
    if (fresh) {
      if (auto entries = m_sftp.list(folder.empty() ? "." : folder)) {
        for (auto& entry : *entries) at->second.insert(std::move(entry.name));
      }
    }
    return at->second.contains(std::string(remote_file_name(path)));
  }

 private:
  Sftp& m_sftp;
  std::map<std::string, std::set<std::string>> m_folders;
};

Result<> check_conflicts(Sftp& sftp, const UploadPlan& plan) {
  RemoteNames names(sftp);
  std::uint64_t count = 0;
  std::vector<std::string> listed;
  for (const auto& item : plan.items) {
    if (item.folder || !names.exists(item.target)) continue;
    ++count;
    if (listed.size() < kListedConflicts) listed.push_back(shown(item.target));
  }
  if (count == 0) return {};
  // Keys in name order, as the error layer reads them.
  const nlohmann::json report = {{"count", count}, {"paths", listed}};
  return fail(std::string(kUploadConflictPrefix) + report.dump());
}

class Uploader {
 public:
  Uploader(ServerCall& call, Sftp& sftp, TransferReport& report, bool overwrite)
      : m_call(call),
        m_sftp(sftp),
        m_report(report),
        m_overwrite(overwrite),
        m_buffer(kTransferChunk) {}

  Result<> folder(const std::string& target) {
    if (TRY(m_sftp.ensure_folder(target))) m_made.insert(target);
    m_folders.insert(target);
    return {};
  }

  Result<> file(const UploadItem& item) {
    TRY(m_call.check_cancelled());
    const std::string parent(remote_parent(item.target));
    if (!parent.empty() && !m_folders.contains(parent)) TRY(folder(parent));
    const int fd = ::open(item.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return fail(
          fmt::format("Could not read {}: {}", shown_local(item.local), std::strerror(errno)));
    auto sent = send(fd, item);
    ::close(fd);
    if (sent) m_report.file_done();
    return sent;
  }

 private:
  Result<> send(int fd, const UploadItem& item) {
    const std::string_view name = remote_file_name(item.target);
    if (name.empty()) return fail("Choose a remote file destination");
    std::optional<std::uint32_t> mode;
    // A file replaced keeps its mode; a folder made by this transfer holds nothing to replace,
    // which spares a round trip per file of a new tree.
    if (m_overwrite && !m_made.contains(std::string(remote_parent(item.target)))) {
      if (auto existing = m_sftp.stat(item.target); existing && existing->mode) {
        mode = *existing->mode & 07777;
      }
    }
    const std::string staging =
        beside(item.target, fmt::format(".{}.quillmere-upload-{}.part", name, new_uuid_v4()));
    SftpHandle file =
        m_sftp.open_file(staging, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
    if (!file) {
      return fail(fmt::format("Could not create upload staging file {}: {}", shown(staging),
                              m_sftp.error()));
    }
    auto written = fill(fd, std::move(file), item, staging, mode);
    if (written) written = finish(item, staging);
    return written;
  }

  Result<> fill(int fd, SftpHandle file, const UploadItem& item, const std::string& staging,
                std::optional<std::uint32_t> mode) {
    const std::string local = shown_local(item.local);
    auto failed = [&](Result<> error) {
      file.reset();
      (void)m_sftp.remove_file(staging);
      return error;
    };
    while (true) {
      if (auto cancelled = m_call.check_cancelled(); !cancelled) return failed(cancelled);
      const ssize_t got = ::read(fd, m_buffer.data(), m_buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        return failed(fail(fmt::format("Could not read {}: {}", local, std::strerror(errno))));
      }
      if (got == 0) break;
      if (!m_sftp.write_all(file.get(), {m_buffer.data(), static_cast<std::size_t>(got)})) {
        return failed(fail(fmt::format("Could not write {}: {}", shown(staging), m_sftp.error())));
      }
      m_report.written(static_cast<std::size_t>(got), local);
    }
    if (mode && !m_sftp.set_permissions(file.get(), *mode)) {
      return failed(fail(fmt::format("Could not preserve permissions for {}: {}",
                                     shown(item.target), m_sftp.error())));
    }
    if (libssh2_sftp_close_handle(file.release()) != 0) {
      return failed(fail(fmt::format("Could not write {}: {}", shown(staging), m_sftp.error())));
    }
    if (auto cancelled = m_call.check_cancelled(); !cancelled) return failed(cancelled);
    return {};
  }

  Result<> finish(const UploadItem& item, const std::string& staging) {
    const auto overwrite = m_overwrite ? Overwrite::Yes : Overwrite::No;
    if (auto failure = m_sftp.replace_by_rename(staging, item.target, overwrite)) {
      if (!failure->kept_temporary) (void)m_sftp.remove_file(staging);
      return fail(
          fmt::format("Could not finish uploading {}: {}", shown(item.target), failure->reason));
    }
    return {};
  }

  ServerCall& m_call;
  Sftp& m_sftp;
  TransferReport& m_report;
  bool m_overwrite;
  TransferBuffer m_buffer;
  std::set<std::string> m_folders;  // made or found in this transfer
  std::set<std::string> m_made;     // made by this transfer
};

Result<> run_upload(ServerCall& call, const UploadPlan& plan, const std::string& remote_root,
                    bool overwrite, TransferReport& report) {
  auto sftp = TRY(Sftp::open(call));
  if (!overwrite) TRY(check_conflicts(sftp, plan));
  Uploader uploader(call, sftp, report, overwrite);
  if (plan.folder) TRY(uploader.folder(remote_root));
  for (const auto& item : plan.items) {
    TRY(call.check_cancelled());
    TRY(item.folder ? uploader.folder(item.target) : uploader.file(item));
  }
  return {};
}

}  // namespace

Result<TransferProgress> upload_path(LocalData& data, EventSink& events,
                                     const UploadRequest& request) {
  const std::string remote_root = remote_path_argument(request.remote_path);
  const auto plan = TRY(plan_upload(expand_local_path(request.local_path), remote_root));
  TransferProgress start = new_transfer("upload", request.local_path);
  start.total_bytes = plan.total_bytes;
  start.total_files = plan.total_files;
  TransferReport report(events, std::move(start));
  report.send();
  auto outcome =
      use_connection(data, request.server_id, request.operation_id, [&](ServerCall& call) {
        return run_upload(call, plan, remote_root, request.overwrite, report);
      });
  return report.finish(outcome, request.local_path);
}

}  // namespace qm
