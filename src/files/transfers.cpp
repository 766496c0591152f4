/*
 * Keeps one transfer's counters and sends them as progress events. The caller sets the totals on a
 * new progress, wraps it in a report, calls written() as data lands and finish() once at the end.
 * Local path expansion lives here too.
 */
#include "files/transfers.h"

#include "core/home.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "files/transfer_report.h"

namespace qm {

Json to_json(const TransferProgress& progress) {
  Json json = Json::object();
  json["transferId"] = progress.transfer_id;
  json["direction"] = progress.direction;
  json["path"] = progress.path;
  json["completedBytes"] = progress.completed_bytes;
  json["totalBytes"] = progress.total_bytes;
  json["completedFiles"] = progress.completed_files;
  json["totalFiles"] = progress.total_files;
  json["done"] = progress.done;
  json["error"] = optional_json(progress.error);
  return json;
}

std::filesystem::path expand_local_path(std::string_view text) {
  const std::string path = trim(text);
  const auto home = home_directory();
  if (home && path == "~") return *home;
  // Only the login's own home is expanded: "~/site" joins "site" to it, while "~bob/site" stays as
  // typed.
  if (home && (path.starts_with("~/") || path.starts_with("~\\"))) return *home / path.substr(2);
  return path;
}

TransferProgress new_transfer(std::string direction, std::string path) {
  TransferProgress progress;
  progress.transfer_id = new_uuid_v4();
  progress.direction = std::move(direction);
  progress.path = std::move(path);
  return progress;
}

void TransferReport::written(std::size_t bytes, const std::string& path) {
  m_progress.path = path;
  // 300,000 bytes send three events, adding 131,072, 131,072 and 37,856; zero bytes send none.
  while (bytes > 0) {
    const std::size_t block = std::min(bytes, kProgressBlock);
    m_progress.completed_bytes += block;
    bytes -= block;
    send();
  }
}

Result<TransferProgress> TransferReport::finish(Result<> outcome, std::string path) {
  m_progress.done = true;
  m_progress.path = std::move(path);
  if (outcome) {
    send();
    return m_progress;
  }
  m_progress.error = outcome.error();
  // A failed transfer reports nothing as completed; an upload still keeps its planned totals.
  m_progress.completed_bytes = 0;
  m_progress.completed_files = 0;
  if (m_progress.direction == "download") {
    m_progress.total_bytes = 0;
    m_progress.total_files = 0;
  }
  send();
  // The error goes out twice: in the final event and as the command's answer.
  return fail(outcome.error());
}

}  // namespace qm
