// download_path: see transfers.h.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ids.h"
#include "files/remote_path.h"
#include "files/sftp.h"
#include "files/transfer_report.h"
#include "ssh/server_call.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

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

class Fetcher {
 public:
  Fetcher(ServerCall& call, Sftp& sftp, TransferReport& report)
      : m_call(call), m_sftp(sftp), m_report(report), m_buffer(kTransferChunk) {}

  // `expected` is the size the server reported; the file is still read to its end.
  Result<> file(const std::string& remote, const fs::path& local, std::uint64_t expected) {
    TRY(m_call.check_cancelled());
    SftpHandle source = m_sftp.open_file(remote, LIBSSH2_FXF_READ, 0644);
    if (!source) return fail(fmt::format("Could not read {}: {}", shown(remote), m_sftp.error()));
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      return fail(fmt::format("Could not create {}: {}", local.string(), std::strerror(errno)));
    }
    auto copied = copy(source.get(), fd, remote, local, expected);
    if (::close(fd) != 0 && copied) {
      copied = fail(fmt::format("Could not write {}: {}", local.string(), std::strerror(errno)));
    }
    TRY(copied);
    TRY(m_call.check_cancelled());
    m_report.file_done();
    return {};
  }

  Result<> folder(const DownloadPlan& plan, const fs::path& into) {
    for (const auto& item : plan.items) {
      TRY(m_call.check_cancelled());
      const fs::path local = into / item.relative;
      if (item.folder) {
        std::error_code error;
        fs::create_directories(local, error);
        if (error)
          return fail(fmt::format("Could not create {}: {}", local.string(), error.message()));
      } else {
        TRY(file(item.remote, local, item.size));
      }
    }
    return {};
  }

 private:
  // libssh2 asks ahead for several times the buffer it is given; requests past the end of a
  // small file are answered after the handle is closed and pile up in the session, making every
  // later request slower. So each read asks for no more than the rest of the expected size and
  // one byte, which also tells the end of the file when the size was right.
  Result<> copy(LIBSSH2_SFTP_HANDLE* source, int fd, const std::string& remote,
                const fs::path& local, std::uint64_t expected) {
    const std::string shown_remote = shown(remote);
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
      for (std::size_t at = 0; at < *got;) {
        const ssize_t put = ::write(fd, m_buffer.data() + at, *got - at);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          return fail(fmt::format("Could not write {}: {}", local.string(), std::strerror(errno)));
        }
        at += static_cast<std::size_t>(put);
      }
      copied += *got;
      m_report.written(*got, shown_remote);
      if (*got < ask) return {};
    }
  }

  ServerCall& m_call;
  Sftp& m_sftp;
  TransferReport& m_report;
  TransferBuffer m_buffer;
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
