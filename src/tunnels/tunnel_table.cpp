/*
 * Starts, stops and reports tunnels through one process-wide map from definition id to the latest
 * entry started for it. Each start puts a new entry in the map and runs its worker on a thread of
 * its own, which records the outcome in that entry. The map's lock covers only lookups and
 * changes: stops copy the shared pointers out, release the lock and then wait for the workers.
 */
#include "tunnels/tunnel_table.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/guarded.h"
#include "core/json.h"
#include "store/tunnel_definitions.h"
#include "tunnels/tunnel_entry.h"
#include "tunnels/workers.h"

namespace qm {
namespace {

using TunnelMap = std::map<std::string, std::shared_ptr<TunnelEntry>>;

// Built on first use; C++ makes that initialisation safe when several threads arrive together.
Guarded<TunnelMap>& tunnel_table() {
  static Guarded<TunnelMap> table{std::string(kTunnelLockPoisoned)};
  return table;
}

// Thread body of one start. config is the thread's own copy, but data is a reference and must
// outlive the worker. As the predecessor is joined here, waiting for the newest entry also waits
// for the one it replaced.
void run_worker(LocalData& data, const TunnelConfig& config, std::shared_ptr<TunnelEntry> entry,
                std::shared_ptr<TunnelEntry> previous) {
  // An earlier start of the same definition lets go of its port and sessions first.
  if (previous) previous->join();
  // Drops the old entry now rather than holding it for as long as this tunnel runs.
  previous.reset();
  auto error = config.kind == "remote" ? run_remote_tunnel(data, config, entry)
                                       : run_forward_tunnel(data, config, entry);
  entry->finish(std::move(error));
}

// Stops every entry first, so that they wind down side by side, then waits for each.
void stop_and_join(const std::vector<std::shared_ptr<TunnelEntry>>& entries) {
  for (const auto& entry : entries) entry->stop();
  for (const auto& entry : entries) entry->join();
}

}  // namespace

Json to_json(const TunnelStatus& status) {
  Json json = Json::object();
  json["id"] = status.id;
  json["running"] = status.running;
  json["error"] = optional_json(status.error);
  return json;
}

// The definition is loaded first, so a failed load leaves a running tunnel alone. The lock is then
// held from lookup to insertion: of two simultaneous starts of one id, the second finds the
// first's entry and stops it.
Result<TunnelStatus> start_tunnel(LocalData& data, const std::string& id) {
  const auto config = TRY(load_tunnel(data.db, id));
  auto entry = std::make_shared<TunnelEntry>();
  std::shared_ptr<TunnelEntry> previous;
  auto table = TRY(tunnel_table().lock());
  if (auto found = table->find(id); found != table->end()) {
    previous = found->second;
    // Only signals; the wait happens on the new thread, so neither the caller nor the lock is held
    // up.
    previous->stop();
  }
  // The thread is in the entry before the entry is in the table, so whoever finds the entry
  // can wait for its worker.
  entry->set_worker(std::thread(run_worker, std::ref(data), config, entry, std::move(previous)));
  (*table)[id] = entry;
  return TunnelStatus{id, true, std::nullopt};
}

// An id that was never started leaves the list empty and counts as success. The entry stays in the
// map, so its status remains readable.
Result<> stop_tunnel(const std::string& id) {
  std::vector<std::shared_ptr<TunnelEntry>> entries;
  {
    auto table = TRY(tunnel_table().lock());
    if (auto found = table->find(id); found != table->end()) entries.push_back(found->second);
  }
  stop_and_join(entries);  // outside the lock: statuses stay readable meanwhile
  return {};
}

Result<std::vector<TunnelStatus>> get_tunnel_statuses(LocalData& data,
                                                      const std::string& server_id) {
  const auto configs = TRY(tunnels_of_server(data.db, server_id));
  auto table = tunnel_table().lock();
  if (!table) return std::vector<TunnelStatus>();
  std::vector<TunnelStatus> statuses;
  for (const auto& config : configs) {
    TunnelStatus status{config.id, false, std::nullopt};
    if (auto found = (*table)->find(config.id); found != (*table)->end()) {
      // Running is read before the error because finish stores them in the opposite order: a
      // tunnel that ended by itself and reads as not running already has its error in place.
      status.running = found->second->running();
      status.error = found->second->error();
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

// Entries are found through the server's stored definitions, so call this while those still exist.
Result<> stop_server_tunnels(DatabaseHandle& db, const std::string& server_id) {
  const auto configs = TRY(tunnels_of_server(db, server_id));
  std::vector<std::shared_ptr<TunnelEntry>> entries;
  {
    auto table = TRY(tunnel_table().lock());
    for (const auto& config : configs) {
      if (auto found = table->find(config.id); found != table->end()) {
        entries.push_back(found->second);
      }
    }
  }
  stop_and_join(entries);
  return {};
}

void stop_all_tunnels() {
  std::vector<std::shared_ptr<TunnelEntry>> entries;
  {
    auto table = tunnel_table().lock();
    if (!table) return;
    for (auto& [id, entry] : **table) entries.push_back(entry);
  }
  stop_and_join(entries);
}

}  // namespace qm
