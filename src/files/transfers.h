// Copying files and folder trees between this computer and a server: `upload_path` and
// `download_path`, with "transfer-progress" events.
//
//   UploadRequest request{.server_id = id, .local_path = "~/site", .remote_path = "/srv/www"};
//   auto final = upload_path(data, events, request);
//
// A transfer announces itself with a start event once its totals are known, sends one event per
// 128 KiB written, and ends with exactly one event whose `done` is true (carrying the error when
// it failed). Nothing half-written ever stands at a destination: every file is written under a
// staging name beside its target and renamed into place when complete. Uploads refuse to replace
// remote files unless `overwrite` is set (the error lists the conflicts after "UPLOAD_CONFLICT:");
// downloads never replace anything local. A failed or cancelled upload removes the staging file
// of the file in progress; a failed or cancelled download removes everything it staged and the
// empty folders it created. Data moves through one 1 MiB buffer, so that libssh2 keeps several
// SFTP requests in flight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "store/local_data.h"

namespace qm {

inline constexpr std::string_view kTransferProgressEvent = "transfer-progress";

struct TransferProgress {
  std::string transfer_id;
  std::string direction;  // "upload" or "download"
  std::string path;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  bool done = false;
  std::optional<std::string> error;
};
Json to_json(const TransferProgress& progress);

struct UploadRequest {
  std::string server_id;
  std::string local_path;   // as sent; "~" and "~/" stand for the home folder
  std::string remote_path;  // the remote destination folder
  bool overwrite = false;
  std::optional<std::string> operation_id;
};
struct DownloadRequest {
  std::string server_id;
  std::string remote_path;  // a remote file or folder
  std::string local_path;   // the local file, or the folder to put a remote folder in
  std::optional<std::string> operation_id;
};

[[nodiscard]] Result<TransferProgress> upload_path(LocalData& data, EventSink& events,
                                                   const UploadRequest& request);
[[nodiscard]] Result<TransferProgress> download_path(LocalData& data, EventSink& events,
                                                     const DownloadRequest& request);

// The local path trimmed, with a leading "~" or "~/" (or "~\") made the home folder.
[[nodiscard]] std::filesystem::path expand_local_path(std::string_view text);

}  // namespace qm
