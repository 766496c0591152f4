#include "tunnels/tunnel_table.h"

#include <condition_variable>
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

Guarded<TunnelMap>& tunnel_table() {
  static Guarded<TunnelMap> table{std::string(kTunnelLockPoisoned)};
  return table;
}

// Workers run detached; this counts them so that a test (or the end of the process) can wait
// until none touches the application state any more.
struct WorkerCount {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
};
WorkerCount& workers() {
  static WorkerCount count;
  return count;
}

void run_worker(LocalData& data, const TunnelConfig& config, std::shared_ptr<TunnelEntry> entry,
                std::shared_ptr<TunnelEntry> previous) {
  auto error = config.kind == "remote" ? run_remote_tunnel(data, config, entry, previous)
                                       : run_forward_tunnel(data, config, entry, previous);
  previous.reset();
  entry->finish(std::move(error));
  auto& count = workers();
  {
    std::lock_guard lock(count.mutex);
    --count.running;
  }
  count.changed.notify_all();
}

}  // namespace

Json to_json(const TunnelStatus& status) {
  Json json = Json::object();
  json["id"] = status.id;
  json["running"] = status.running;
  json["error"] = optional_json(status.error);
  return json;
}

Result<TunnelStatus> start_tunnel(LocalData& data, const std::string& id) {
  const auto config = TRY(load_tunnel(data.db, id));
  auto entry = std::make_shared<TunnelEntry>();
  std::shared_ptr<TunnelEntry> previous;
  {
    auto table = TRY(tunnel_table().lock());
    if (auto found = table->find(id); found != table->end()) {
      previous = found->second;
      previous->stop();
    }
    (*table)[id] = entry;
  }
  {
    std::lock_guard lock(workers().mutex);
    ++workers().running;
  }
  std::thread(run_worker, std::ref(data), config, entry, std::move(previous)).detach();
  return TunnelStatus{id, true, std::nullopt};
}

Result<> stop_tunnel(const std::string& id) {
  auto table = TRY(tunnel_table().lock());
  if (auto found = table->find(id); found != table->end()) found->second->stop();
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
      status.running = found->second->running();
      status.error = found->second->error();
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

Result<> stop_server_tunnels(DatabaseHandle& db, const std::string& server_id) {
  for (const auto& config : TRY(tunnels_of_server(db, server_id))) TRY(stop_tunnel(config.id));
  return {};
}

void stop_all_tunnels() {
  auto table = tunnel_table().lock();
  if (!table) return;
  for (auto& [id, entry] : **table) entry->stop();
}

bool wait_for_tunnel_workers(std::chrono::milliseconds limit) {
  auto& count = workers();
  std::unique_lock lock(count.mutex);
  return count.changed.wait_for(lock, limit, [&] { return count.running == 0; });
}

}  // namespace qm
