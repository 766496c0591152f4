// download_path: see transfers.h.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "files/remote_path.h"
#include "files/sftp.h"
#include "files/sftp_pipeline.h"
#include "files/transfer_report.h"
#include "ssh/server_call.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Files up to this size go many at a time (see PipelinedDownloads); larger ones one by one.
constexpr std::uint64_t kSmallFile = 262'144;

// One entry of a remote folder tree, found while counting and fetched afterwards.
struct RemoteItem {
  std::string remote;  // the server's path
  fs::path relative;   // below the downloaded folder
  bool folder = false;
  std::uint64_t size = 0;  // as the server reported it while counting
};

struct DownloadPlan {
  bool folder = false;
  std::vector<RemoteItem> items;  // a folder's tree, parents first
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
};

// A name from the server becomes a local file name: it must not climb out of the folder.
Result<> check_local_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(
        fmt::format("The server sent a file name that cannot be used here: {}", shown(name)));
  }
  return {};
}

Result<> count_folder(ServerCall& call, Sftp& sftp, const std::string& remote,
                      const fs::path& relative, DownloadPlan& plan) {
  for (auto& entry : TRY(sftp.list(remote))) {
    TRY(call.check_cancelled());
    TRY(check_local_name(entry.name));
    RemoteItem item{join_remote(remote, entry.name), relative / entry.name,
                    entry.attributes.is_directory()};
    if (item.folder) {
      plan.items.push_back(item);
      TRY(count_folder(call, sftp, item.remote, item.relative, plan));
      continue;
    }
    auto size = entry.attributes.size;
    if (entry.attributes.is_symlink()) {
      // A link is fetched as the file it points to; one that leads nowhere or to a folder is
      // left out, as uploads leave such links out, rather than failing the whole tree.
      auto target = sftp.stat(item.remote);
      if (!target || target->is_directory()) continue;
      size = target->size;
    }
    item.size = size.value_or(0);
    plan.total_bytes += item.size;
    ++plan.total_files;
    plan.items.push_back(std::move(item));
  }
  return {};
}

Result<DownloadPlan> plan_download(ServerCall& call, Sftp& sftp, const std::string& remote) {
  auto attributes = sftp.stat(remote);
  if (!attributes) {
    return fail(fmt::format("Could not inspect remote source: {}", attributes.error()));
  }
  DownloadPlan plan;
  plan.folder = attributes->is_directory();
  if (!plan.folder) {
    plan.total_files = 1;
    plan.total_bytes = attributes->size.value_or(0);
    return plan;
  }
  TRY(count_folder(call, sftp, remote, {}, plan));
  return plan;
}

// Local folders made for the download, undone newest first when it fails.
class LocalFolders {
 public:
  Result<> ensure(const fs::path& folder) {
    std::vector<fs::path> missing;
    fs::path at = folder;
    while (true) {
      std::error_code error;
      const auto status = fs::status(at, error);
      if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
          return fail(fmt::format("The download parent is not a folder: {}", at.string()));
        }
        break;
      }
      if (error && error != std::errc::no_such_file_or_directory) {
        return fail(fmt::format("Could not inspect download directory {}: {}", at.string(),
                                error.message()));
      }
      missing.push_back(at);
      if (!at.has_parent_path() || at.parent_path() == at) {
        return fail(fmt::format("Could not find a parent folder for {}", at.string()));
      }
      at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::error_code error;
      if (!fs::create_directory(*it, error) && error) {
        return fail(fmt::format("Could not create download directory: {}", error.message()));
      }
      m_created.push_back(*it);
    }
    return {};
  }

  void undo() {
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
      std::error_code ignored;
      if (fs::is_empty(*it, ignored)) fs::remove(*it, ignored);
    }
  }

 private:
  std::vector<fs::path> m_created;
};

// Moves the finished staging entry into place, never over something that appeared meanwhile.
Result<> move_into_place(const fs::path& staging, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) !=
      0) {
    return fail(fmt::format("Could not finish download: {}", std::strerror(errno)));
  }
  return {};
}

// Writes `data` to a new local file; fails when something stands there already.
Result<> write_new_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(fmt::format("Could not create {}: {}", path.string(), std::strerror(errno)));
  }
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int error = errno;
      ::close(fd);
      return fail(fmt::format("Could not write {}: {}", path.string(), std::strerror(error)));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::close(fd) != 0) {
    return fail(fmt::format("Could not write {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

// Small files with many in flight at once: per file an open, reads covering the counted size
// and one byte more (which tells whether the file grew), and a close, without waiting for each
// in turn. A file whose answers do not add up to the whole of it (it grew or shrank meanwhile)
// is handed back to be fetched on its own. After the first failure or a cancellation no new
// file starts; the caller's staging folder holds everything written so far.
class PipelinedDownloads {
 public:
  PipelinedDownloads(ServerCall& call, SftpPipeline& pipe, TransferReport& report, fs::path into)
      : m_call(call), m_pipe(pipe), m_report(report), m_into(std::move(into)) {}

  // Fetches the files; returns those to fetch one by one.
  Result<std::vector<const RemoteItem*>> run(const std::vector<const RemoteItem*>& items) {
    m_jobs.resize(items.size());
    std::size_t next = 0;
    while (true) {
      if (auto cancelled = m_call.check_cancelled(); !cancelled && m_error.empty()) {
        m_error = cancelled.error();
      }
      while (m_error.empty() && next < items.size() && m_active < kMaxFiles &&
             m_bytes < SftpPipeline::kMaxInFlightBytes) {
        start(next, *items[next]);
        ++next;
      }
      if (m_requests.empty()) break;
      const SftpReply reply = TRY(m_pipe.next_reply());
      answered(reply);
    }
    if (!m_error.empty()) return fail(m_error);
    return std::move(m_again);
  }

 private:
  static constexpr std::size_t kMaxFiles = 64;

  enum class Step { Open, Read, Close };
  struct Job {
    const RemoteItem* item = nullptr;
    std::string handle;
    std::vector<std::string> chunks;  // the answer to each read, in file order
    std::vector<bool> ended;          // the read met the end of the file
    int waiting = 0;
    bool failed = false;
  };

  void ask(std::uint32_t id, std::size_t index, Step step, std::size_t chunk = 0) {
    m_requests.emplace(id, Request{index, step, chunk});
    ++m_jobs[index].waiting;
  }

  void start(std::size_t index, const RemoteItem& item) {
    Job& job = m_jobs[index];
    job.item = &item;
    ask(m_pipe.open_file(item.remote, SftpPipeline::kOpenRead, std::nullopt), index, Step::Open);
    ++m_active;
    m_bytes += item.size + 1;
  }

  void failed(Job& job, std::string error) {
    job.failed = true;
    if (m_error.empty()) m_error = std::move(error);
  }

  void answered(const SftpReply& reply) {
    const auto found = m_requests.find(reply.id);
    if (found == m_requests.end()) return;
    const Request request = found->second;
    m_requests.erase(found);
    Job& job = m_jobs[request.index];
    --job.waiting;
    const std::string shown_remote = shown(job.item->remote);
    switch (request.step) {
      case Step::Open:
        if (reply.type != SftpPipeline::kHandleReply) {
          failed(job, fmt::format("Could not read {}: {}", shown_remote, reply.reason()));
          return finish(job);
        }
        job.handle = reply.handle;
        if (m_error.empty()) {
          // Up to the counted size and one byte more.
          const std::uint64_t want = job.item->size + 1;
          const std::size_t count = static_cast<std::size_t>(
              (want + SftpPipeline::kMaxDataPerRequest - 1) / SftpPipeline::kMaxDataPerRequest);
          job.chunks.resize(count);
          job.ended.resize(count);
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t at = i * SftpPipeline::kMaxDataPerRequest;
            const auto length = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(SftpPipeline::kMaxDataPerRequest, want - at));
            ask(m_pipe.read(job.handle, at, length), request.index, Step::Read, i);
          }
        }
        ask(m_pipe.close(job.handle), request.index, Step::Close);
        return;
      case Step::Read:
        if (reply.type == SftpPipeline::kDataReply) {
          job.chunks[request.chunk] = reply.handle;
        } else if (reply.status == SftpPipeline::kEndOfFile) {
          job.ended[request.chunk] = true;
        } else {
          failed(job, fmt::format("Could not read {}: {}", shown_remote, reply.reason()));
        }
        break;
      case Step::Close:
        break;
    }
    if (job.waiting == 0) complete(job);
  }

  // Every answer is in: writes the file when they make it whole.
  void complete(Job& job) {
    if (!job.failed && m_error.empty()) {
      std::string data;
      bool whole = true;  // full chunks, then at most one short one, then only ends
      bool short_seen = false;
      for (std::size_t i = 0; i < job.chunks.size(); ++i) {
        const std::uint64_t at = i * SftpPipeline::kMaxDataPerRequest;
        const std::uint64_t asked =
            std::min<std::uint64_t>(SftpPipeline::kMaxDataPerRequest, job.item->size + 1 - at);
        if (short_seen && !job.chunks[i].empty()) whole = false;
        if (job.chunks[i].size() < asked) short_seen = true;
        data += job.chunks[i];
      }
      if (!whole || data.size() != job.item->size) {
        m_again.push_back(job.item);
      } else if (auto written = write_new_file(m_into / job.item->relative, data); !written) {
        failed(job, written.error());
      } else {
        m_report.written(data.size(), shown(job.item->remote));
        m_report.file_done();
      }
    }
    finish(job);
  }

  void finish(Job& job) {
    m_bytes -= std::min<std::uint64_t>(m_bytes, job.item->size + 1);
    --m_active;
    const RemoteItem* item = job.item;
    job = Job();
    job.item = item;
  }

  struct Request {
    std::size_t index;
    Step step;
    std::size_t chunk;
  };

  ServerCall& m_call;
  SftpPipeline& m_pipe;
  TransferReport& m_report;
  fs::path m_into;
  std::vector<Job> m_jobs;
  std::unordered_map<std::uint32_t, Request> m_requests;
  std::vector<const RemoteItem*> m_again;
  std::size_t m_active = 0;
  std::uint64_t m_bytes = 0;  // asked for and not yet answered
  std::string m_error;        // the first failure; once set, no file starts
};

// Writes all of `data` at `offset` of the file open as `fd`.
Result<> write_at(int fd, std::string_view data, std::uint64_t offset, const fs::path& local) {
  while (!data.empty()) {
    const ssize_t put = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      return fail(fmt::format("Could not write {}: {}", local.string(), std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
  }
  return {};
}

// One large file with many reads in flight: a round trip per read would leave the link idle
// most of the time. Answers are written where they belong in the file; a short answer has the
// rest asked for again, and the file ends at the first read that met its end (it may have
// grown or shrunk since it was counted).
class PipelinedFile {
 public:
  // Bytes asked for and not yet answered, and the size of each read.
  static constexpr std::uint64_t kReadAhead = 4 * 1'048'576;
  static constexpr std::uint32_t kReadSize = 131'072;

  PipelinedFile(ServerCall& call, SftpPipeline& pipe, TransferReport& report)
      : m_call(call), m_pipe(pipe), m_report(report) {}

  Result<> fetch(const std::string& remote, int fd, const fs::path& local) {
    const std::string shown_remote = shown(remote);
    const auto read_failed = [&] {
      return fail(fmt::format("Could not read {}: {}", shown_remote, m_pipe.failure()));
    };
    const auto opened = m_pipe.answer(m_pipe.open_file(remote, SftpPipeline::kOpenRead, {}));
    if (!opened) return read_failed();
    if (opened->type != SftpPipeline::kHandleReply) {
      return fail(fmt::format("Could not read {}: {}", shown_remote, opened->reason()));
    }
    const std::string& handle = opened->handle;
    std::string error;
    std::uint64_t next = 0;
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t written_end = 0;
    while (true) {
      if (auto cancelled = m_call.check_cancelled(); !cancelled && error.empty()) {
        error = cancelled.error();
      }
      while (error.empty() && next < end && m_in_flight < kReadAhead) {
        ask(handle, next, kReadSize);
        next += kReadSize;
      }
      if (m_asked.empty()) break;
      const auto answered = m_pipe.next_reply();
      if (!answered) return read_failed();
      const SftpReply& reply = *answered;
      const auto found = m_asked.find(reply.id);
      if (found == m_asked.end()) continue;
      const Read read = found->second;
      m_asked.erase(found);
      m_in_flight -= read.length;
      if (reply.type == SftpPipeline::kDataReply && reply.handle.size() <= read.length) {
        if (!error.empty()) continue;
        const std::uint64_t got = reply.handle.size();
        if (got == 0) {
          // Nothing and no end of file: taken as the end, never asked again and again.
          end = std::min(end, read.offset);
          continue;
        }
        if (auto put = write_at(fd, reply.handle, read.offset, local); !put) {
          error = put.error();
          continue;
        }
        written_end = std::max(written_end, read.offset + got);
        m_report.written(static_cast<std::size_t>(got), shown_remote);
        if (got < read.length && read.offset + got < end) {
          ask(handle, read.offset + got, static_cast<std::uint32_t>(read.length - got));
        }
      } else if (reply.type == SftpPipeline::kStatusReply &&
                 reply.status == SftpPipeline::kEndOfFile) {
        end = std::min(end, read.offset);
      } else if (error.empty()) {
        error = reply.type == SftpPipeline::kDataReply ? "the server sent more than was asked for"
                                                       : reply.reason();
        error = fmt::format("Could not read {}: {}", shown_remote, error);
      }
    }
    // Closing a file that was only read cannot lose anything; its answer is still awaited so
    // the channel stays in step for the next file.
    if (!m_pipe.answer(m_pipe.close(handle))) return read_failed();
    if (!error.empty()) return fail(error);
    if (written_end > end && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
      return fail(fmt::format("Could not write {}: {}", local.string(), std::strerror(errno)));
    }
    return {};
  }

 private:
  struct Read {
    std::uint64_t offset;
    std::uint32_t length;
  };

  void ask(const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    m_asked.emplace(m_pipe.read(handle, offset, length), Read{offset, length});
    m_in_flight += length;
  }

  ServerCall& m_call;
  SftpPipeline& m_pipe;
  TransferReport& m_report;
  std::unordered_map<std::uint32_t, Read> m_asked;
  std::uint64_t m_in_flight = 0;
};

class Fetcher {
 public:
  Fetcher(ServerCall& call, Sftp& sftp, TransferReport& report)
      : m_call(call), m_sftp(sftp), m_report(report) {}

  // `expected` is the size the server reported; the file is still read to its end.
  Result<> file(const std::string& remote, const fs::path& local, std::uint64_t expected) {
    TRY(m_call.check_cancelled());
    SftpPipeline* pipe = expected > kSmallFile ? TRY(pipeline()) : nullptr;
    SftpHandle source;
    if (!pipe) {
      source = m_sftp.open_file(remote, LIBSSH2_FXF_READ, 0644);
      if (!source) {
        return fail(fmt::format("Could not read {}: {}", shown(remote), m_sftp.error()));
      }
    }
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      return fail(fmt::format("Could not create {}: {}", local.string(), std::strerror(errno)));
    }
    auto copied = pipe ? PipelinedFile(m_call, *pipe, m_report).fetch(remote, fd, local)
                       : copy(source.get(), fd, remote, local, expected);
    if (::close(fd) != 0 && copied) {
      copied = fail(fmt::format("Could not write {}: {}", local.string(), std::strerror(errno)));
    }
    TRY(copied);
    TRY(m_call.check_cancelled());
    m_report.file_done();
    return {};
  }

  // Folders first (parents come before their contents in the plan), then the large files one
  // by one, then the small ones many at a time when the server takes a second SFTP channel.
  Result<> folder(const DownloadPlan& plan, const fs::path& into) {
    std::vector<const RemoteItem*> small;
    for (const auto& item : plan.items) {
      TRY(m_call.check_cancelled());
      if (!item.folder) continue;
      const fs::path local = into / item.relative;
      std::error_code error;
      fs::create_directories(local, error);
      if (error) {
        return fail(fmt::format("Could not create {}: {}", local.string(), error.message()));
      }
    }
    for (const auto& item : plan.items) {
      if (item.folder) continue;
      if (item.size <= kSmallFile) {
        small.push_back(&item);
      } else {
        TRY(file(item.remote, into / item.relative, item.size));
      }
    }
    SftpPipeline* pipe = small.size() > 1 ? TRY(pipeline()) : nullptr;
    if (pipe) {
      PipelinedDownloads pipelined(m_call, *pipe, m_report, into);
      small = TRY(pipelined.run(small));
    }
    for (const RemoteItem* item : small) {
      TRY(file(item->remote, into / item->relative, item->size));
    }
    return {};
  }

 private:
  // The second SFTP channel, opened when first needed; null when the server refuses it (it may
  // limit the sessions of one connection), and the work then goes through the first.
  Result<SftpPipeline*> pipeline() {
    if (!m_pipe_tried) {
      m_pipe_tried = true;
      auto opened = SftpPipeline::open(m_call);
      if (!opened && is_cancelled(m_call.token())) return fail(opened.error());
      if (opened) m_pipe.emplace(std::move(*opened));
    }
    return m_pipe ? &*m_pipe : nullptr;
  }

  // libssh2 asks ahead for several times the buffer it is given; requests past the end of a
  // small file are answered after the handle is closed and pile up in the session, making every
  // later request slower. So each read asks for no more than the rest of the expected size and
  // one byte, which also tells the end of the file when the size was right.
  Result<> copy(LIBSSH2_SFTP_HANDLE* source, int fd, const std::string& remote,
                const fs::path& local, std::uint64_t expected) {
    const std::string shown_remote = shown(remote);
    if (m_buffer.empty()) m_buffer.resize(kTransferChunk);
    std::uint64_t copied = 0;
    while (true) {
      TRY(m_call.check_cancelled());
      // Past the counted size (the file grew) whole buffers again.
      const std::size_t ask = copied < expected ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      m_buffer.size(), expected - copied + 1))
                                                : m_buffer.size();
      auto got = m_sftp.read_fully(source, m_buffer.data(), ask);
      if (!got) return fail(fmt::format("Could not read {}: {}", shown_remote, got.error()));
      if (*got == 0) return {};
      TRY(write_at(fd, {m_buffer.data(), *got}, copied, local));
      copied += *got;
      m_report.written(*got, shown_remote);
      if (*got < ask) return {};
    }
  }

  ServerCall& m_call;
  Sftp& m_sftp;
  TransferReport& m_report;
  TransferBuffer m_buffer;
  std::optional<SftpPipeline> m_pipe;
  bool m_pipe_tried = false;
};

// The staging entry of a download, removed unless it was moved into place.
class Staging {
 public:
  explicit Staging(fs::path path) : m_path(std::move(path)) {}
  ~Staging() {
    if (m_path.empty()) return;
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return m_path; }
  void placed() { m_path.clear(); }

 private:
  fs::path m_path;
};

std::string remote_folder_name(std::string remote) {
  while (remote.size() > 1 && remote.ends_with('/')) remote.pop_back();
  const std::string_view name = remote_file_name(remote);
  return name.empty() ? "root" : std::string(name);
}

Result<> fetch_single(Fetcher& fetcher, LocalFolders& folders, const std::string& remote,
                      const fs::path& destination, const std::string& transfer_id,
                      std::uint64_t expected) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(destination, error))) {
    return fail(fmt::format("The download destination already exists: {}", destination.string()));
  }
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail("The download destination must have a parent folder");
  TRY(folders.ensure(parent));
  Staging staging(parent / fmt::format(".quillmere-download-{}.part", transfer_id));
  TRY(fetcher.file(remote, staging.path(), expected));
  TRY(move_into_place(staging.path(), destination));
  staging.placed();
  return {};
}

Result<> fetch_folder(Fetcher& fetcher, LocalFolders& folders, const DownloadPlan& plan,
                      const std::string& remote, const fs::path& into,
                      const std::string& transfer_id) {
  const fs::path destination = into / remote_folder_name(remote);
  std::error_code error;
  if (fs::exists(fs::symlink_status(destination, error))) {
    return fail(fmt::format("The download destination already exists: {}", destination.string()));
  }
  TRY(folders.ensure(into));
  const fs::path staging_path = into / fmt::format(".quillmere-download-{}", transfer_id);
  if (!fs::create_directory(staging_path, error)) {
    return fail(fmt::format("Could not create download staging directory: {}",
                            error ? error.message() : "it already exists"));
  }
  Staging staging(staging_path);
  TRY(fetcher.folder(plan, staging.path()));
  TRY(move_into_place(staging.path(), destination));
  staging.placed();
  return {};
}

}  // namespace

Result<TransferProgress> download_path(LocalData& data, EventSink& events,
                                       const DownloadRequest& request) {
  const std::string remote = remote_path_argument(request.remote_path);
  const fs::path local = expand_local_path(request.local_path);
  TransferReport report(events, new_transfer("download", shown(remote)));
  LocalFolders folders;
  auto outcome = use_connection(
      data, request.server_id, request.operation_id, [&](ServerCall& call) -> Result<> {
        auto sftp = TRY(Sftp::open(call));
        const auto plan = TRY(plan_download(call, sftp, remote));
        report.progress().total_bytes = plan.total_bytes;
        report.progress().total_files = plan.total_files;
        report.send();
        Fetcher fetcher(call, sftp, report);
        const std::string& id = report.progress().transfer_id;
        return plan.folder ? fetch_folder(fetcher, folders, plan, remote, local, id)
                           : fetch_single(fetcher, folders, remote, local, id, plan.total_bytes);
      });
  if (!outcome) folders.undo();
  return report.finish(outcome, shown(remote));
}

}  // namespace qm
