// The progress of one transfer as its events tell it (transfers.h); shared by the upload and
// the download.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/result.h"
#include "files/transfers.h"

namespace qm {

// Bytes move in chunks of this size (libssh2 pipelines the SFTP requests of one call); events
// still report every 128 KiB block.
inline constexpr std::size_t kTransferChunk = 1'048'576;
inline constexpr std::size_t kProgressBlock = 131'072;

// A transfer's first progress: a fresh id, nothing counted yet.
[[nodiscard]] TransferProgress new_transfer(std::string direction, std::string path);

class TransferReport {
 public:
  TransferReport(EventSink& events, TransferProgress start) : m_events(events), m_progress(start) {}

  TransferProgress& progress() { return m_progress; }
  void send() { m_events.emit(kTransferProgressEvent, to_json(m_progress)); }

  // `bytes` written to a destination: one event per block of them, naming `path`.
  void written(std::size_t bytes, const std::string& path);
  void file_done() { ++m_progress.completed_files; }

  // The final event: the counters on success, or the error with the counters the direction
  // keeps. Returns what the command answers.
  Result<TransferProgress> finish(Result<> outcome, std::string path);

 private:
  EventSink& m_events;
  TransferProgress m_progress;
};

// One buffer of kTransferChunk bytes for a whole transfer.
using TransferBuffer = std::vector<char>;

}  // namespace qm
