// upload_path: see transfers.h.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "core/error_object.h"
#include "core/ids.h"
#include "core/json.h"
#include "files/remote_path.h"
#include "files/sftp.h"
#include "files/sftp_pipeline.h"
#include "files/transfer_report.h"
#include "ssh/server_call.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kListedConflicts = 5;
// Files up to this size go many at a time (see PipelinedUploads); larger ones one by one.
constexpr std::uint64_t kSmallFile = 262'144;

// What goes where: the folders to make and the files to send, in walk order.
struct UploadItem {
  fs::path local;
  std::string target;  // remote path (the server's bytes)
  bool folder = false;
  std::uint64_t size = 0;  // of a file, while planning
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
    const std::uint64_t size = entry.file_size(error);
    plan.items.push_back({entry.path(), target, false, error ? 0 : size});
    ++plan.total_files;
    plan.total_bytes += error ? 0 : size;
  } else if (fs::is_symlink(status) && fs::is_regular_file(entry.status(error))) {
    const std::uint64_t size = fs::file_size(entry.path(), error);
    plan.items.push_back({entry.path(), target, false, error ? 0 : size});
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
    plan.total_files = 1;
    plan.total_bytes = fs::file_size(local, error);
    if (error) plan.total_bytes = 0;
    plan.items.push_back({local, join_remote(remote_root, name), false, plan.total_bytes});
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

// The hidden name a file is written under beside its target until it is complete.
std::string staging_name(const std::string& target) {
  return beside(
      target, fmt::format(".{}.quillmere-upload-{}.part", remote_file_name(target), new_uuid_v4()));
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

  Result<> parent_of(const UploadItem& item) {
    const std::string parent(remote_parent(item.target));
    if (!parent.empty() && !m_folders.contains(parent)) TRY(folder(parent));
    return {};
  }

  // Whether `folder` was made by this transfer, so that it holds nothing to replace.
  bool made(std::string_view folder) const { return m_made.contains(std::string(folder)); }

  Result<> file(const UploadItem& item) {
    TRY(m_call.check_cancelled());
    TRY(parent_of(item));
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
    if (m_overwrite && !made(remote_parent(item.target))) {
      if (auto existing = m_sftp.stat(item.target); existing && existing->mode) {
        mode = *existing->mode & 07777;
      }
    }
    const std::string staging = staging_name(item.target);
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

// Small files with many in flight at once, each under its staging name until complete: per
// file an open, its writes, a close and a rename, with a stat first when a target may exist
// (to keep its mode). Waiting for each of those in turn would cost four round trips per file.
// After the first failure or a cancellation no new file starts; the files under way end with
// their staging files removed, and the first error is the result.
class PipelinedUploads {
 public:
  PipelinedUploads(ServerCall& call, SftpPipeline& pipe, TransferReport& report, bool overwrite,
                   std::function<bool(const UploadItem&)> in_new_folder)
      : m_call(call),
        m_pipe(pipe),
        m_report(report),
        m_overwrite(overwrite),
        m_in_new_folder(std::move(in_new_folder)) {}

  // Sends the files; returns those that grew past the small size since planning, to be sent
  // one by one.
  Result<std::vector<const UploadItem*>> run(const std::vector<const UploadItem*>& items) {
    m_jobs.resize(items.size());
    std::vector<const UploadItem*> grown;
    std::size_t next = 0;
    while (true) {
      if (auto cancelled = m_call.check_cancelled(); !cancelled && m_error.empty()) {
        m_error = cancelled.error();
      }
      while (m_error.empty() && next < items.size() && m_active < kMaxFiles &&
             m_bytes < SftpPipeline::kMaxInFlightBytes) {
        const std::size_t index = next++;
        if (!start(index, *items[index])) grown.push_back(items[index]);
      }
      if (m_requests.empty()) break;
      const SftpReply reply = TRY(m_pipe.next_reply());
      answered(reply);
    }
    if (!m_error.empty()) return fail(m_error);
    return grown;
  }

 private:
  static constexpr std::size_t kMaxFiles = 64;

  enum class Step { Stat, Open, Write, SetStat, Close, Rename, Explain, Remove };
  enum class Phase { Opening, Writing, Renaming, Explaining, Removing, Done };
  struct Job {
    const UploadItem* item = nullptr;
    std::string staging;
    std::string handle;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> mode;
    int waiting = 0;  // answers still to come for the phase
    Phase phase = Phase::Opening;
    std::string error;
    std::string reason;  // why the rename failed, until the target is looked at
  };

  void ask(std::uint32_t id, std::size_t index, Step step) {
    m_requests.emplace(id, std::pair{index, step});
    ++m_jobs[index].waiting;
  }

  // Reads the file and asks for its staging file; false when it grew too big for this way.
  bool start(std::size_t index, const UploadItem& item) {
    const std::string local = shown(item.local.native());
    const int fd = ::open(item.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      m_error = fmt::format("Could not read {}: {}", local, std::strerror(errno));
      return true;
    }
    std::string data(kSmallFile + 1, '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
      const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        m_error = fmt::format("Could not read {}: {}", local, std::strerror(errno));
        ::close(fd);
        return true;
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (filled > kSmallFile) return false;
    data.resize(filled);

    Job& job = m_jobs[index];
    job.item = &item;
    job.size = filled;
    job.staging = staging_name(item.target);
    m_data.emplace(index, std::move(data));
    // A file replaced keeps its mode; a folder made by this transfer holds nothing to replace.
    if (m_overwrite && !m_in_new_folder(item)) ask(m_pipe.stat(item.target), index, Step::Stat);
    ask(m_pipe.open_file(
            job.staging,
            SftpPipeline::kOpenWrite | SftpPipeline::kOpenCreate | SftpPipeline::kOpenTruncate,
            0644),
        index, Step::Open);
    ++m_active;
    m_bytes += filled;
    return true;
  }

  void failed(Job& job, std::string error) {
    if (job.error.empty()) job.error = std::move(error);
  }

  void answered(const SftpReply& reply) {
    const auto found = m_requests.find(reply.id);
    if (found == m_requests.end()) return;
    const auto [index, step] = found->second;
    m_requests.erase(found);
    Job& job = m_jobs[index];
    --job.waiting;
    const UploadItem& item = *job.item;
    switch (step) {
      case Step::Stat:
        if (reply.type == SftpPipeline::kAttributesReply && reply.attributes.mode) {
          job.mode = *reply.attributes.mode & 07777;
        }
        break;
      case Step::Open:
        if (reply.type == SftpPipeline::kHandleReply) {
          job.handle = reply.handle;
        } else {
          failed(job, fmt::format("Could not create upload staging file {}: {}", shown(job.staging),
                                  reply.reason()));
        }
        break;
      case Step::Write:
      case Step::Close:
        if (!reply.ok()) {
          failed(job, fmt::format("Could not write {}: {}", shown(job.staging), reply.reason()));
        }
        break;
      case Step::SetStat:
        if (!reply.ok()) {
          failed(job, fmt::format("Could not preserve permissions for {}: {}", shown(item.target),
                                  reply.reason()));
        }
        break;
      case Step::Rename:
        if (!reply.ok()) job.reason = reply.reason();
        break;
      case Step::Explain:
        failed(job, fmt::format("Could not finish uploading {}: {}", shown(item.target),
                                reply.type == SftpPipeline::kAttributesReply &&
                                        reply.attributes.is_directory()
                                    ? std::string("A folder is in the way")
                                    : job.reason));
        break;
      case Step::Remove:
        break;
    }
    if (job.waiting == 0) advance(index, job);
  }

  // Moves a file on once every answer of its phase is in.
  void advance(std::size_t index, Job& job) {
    const bool going_on = job.error.empty() && m_error.empty();
    switch (job.phase) {
      case Phase::Opening: {
        if (job.handle.empty()) return finish(index, job);  // nothing was created
        job.phase = Phase::Writing;
        if (going_on) {
          const std::string_view data = m_data[index];
          for (std::size_t at = 0; at < data.size(); at += SftpPipeline::kMaxDataPerRequest) {
            ask(m_pipe.write(job.handle, at, data.substr(at, SftpPipeline::kMaxDataPerRequest)),
                index, Step::Write);
          }
          if (job.mode) ask(m_pipe.set_permissions(job.handle, *job.mode), index, Step::SetStat);
        }
        ask(m_pipe.close(job.handle), index, Step::Close);
        m_data.erase(index);
        return;
      }
      case Phase::Writing:
        m_bytes -= std::min<std::uint64_t>(m_bytes, job.size);
        job.handle.clear();
        if (!going_on) return remove_staging(index, job);
        job.phase = Phase::Renaming;
        ask(m_overwrite ? m_pipe.replace(job.staging, job.item->target)
                        : m_pipe.rename(job.staging, job.item->target),
            index, Step::Rename);
        return;
      case Phase::Renaming:
        if (job.reason.empty()) {
          m_report.written(job.size, shown(job.item->local.native()));
          m_report.file_done();
          return finish(index, job);
        }
        // A folder standing at the target gets a clearer message than the server's.
        job.phase = Phase::Explaining;
        ask(m_pipe.stat(job.item->target), index, Step::Explain);
        return;
      case Phase::Explaining:
        return remove_staging(index, job);
      case Phase::Removing:
      case Phase::Done:
        return finish(index, job);
    }
  }

  void remove_staging(std::size_t index, Job& job) {
    job.phase = Phase::Removing;
    ask(m_pipe.remove_file(job.staging), index, Step::Remove);
  }

  void finish(std::size_t index, Job& job) {
    // A file whose staging file was never made still counts its bytes as in flight.
    if (job.phase == Phase::Opening) m_bytes -= std::min<std::uint64_t>(m_bytes, job.size);
    m_data.erase(index);
    --m_active;
    if (!job.error.empty() && m_error.empty()) m_error = std::move(job.error);
    const UploadItem* item = job.item;
    job = Job();
    job.item = item;
    job.phase = Phase::Done;
  }

  ServerCall& m_call;
  SftpPipeline& m_pipe;
  TransferReport& m_report;
  bool m_overwrite;
  std::function<bool(const UploadItem&)> m_in_new_folder;
  std::vector<Job> m_jobs;
  std::unordered_map<std::size_t, std::string> m_data;  // read, not yet sent
  std::unordered_map<std::uint32_t, std::pair<std::size_t, Step>> m_requests;
  std::size_t m_active = 0;
  std::uint64_t m_bytes = 0;  // of the files whose writes are in flight
  std::string m_error;        // the first failure; once set, no file starts
};

Result<> run_upload(ServerCall& call, const UploadPlan& plan, const std::string& remote_root,
                    bool overwrite, TransferReport& report) {
  auto sftp = TRY(Sftp::open(call));
  if (!overwrite) TRY(check_conflicts(sftp, plan));
  Uploader uploader(call, sftp, report, overwrite);
  if (plan.folder) TRY(uploader.folder(remote_root));
  // Folders first (parents come before their contents in the plan), then the large files one by
  // one (each keeps libssh2's requests in flight), then the small files all together.
  std::vector<const UploadItem*> small;
  for (const auto& item : plan.items) {
    TRY(call.check_cancelled());
    if (item.folder) TRY(uploader.folder(item.target));
  }
  for (const auto& item : plan.items) {
    TRY(call.check_cancelled());
    if (item.folder) continue;
    if (item.size <= kSmallFile && !remote_file_name(item.target).empty()) {
      TRY(uploader.parent_of(item));
      small.push_back(&item);
    } else {
      TRY(uploader.file(item));
    }
  }
  if (small.empty()) return {};
  std::optional<SftpPipeline> pipe;
  if (small.size() > 1) {
    // A server that refuses a second SFTP channel still takes the files one by one.
    auto opened = SftpPipeline::open(call);
    if (opened && (!overwrite || opened->replaces_atomically())) pipe.emplace(std::move(*opened));
    if (!opened && is_cancelled(call.token())) return fail(opened.error());
  }
  if (!pipe) {
    for (const UploadItem* item : small) TRY(uploader.file(*item));
    return {};
  }
  PipelinedUploads pipelined(call, *pipe, report, overwrite, [&](const UploadItem& item) {
    return uploader.made(remote_parent(item.target));
  });
  for (const UploadItem* item : TRY(pipelined.run(small))) TRY(uploader.file(*item));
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
