// The profile commands — get_state, save_server, rename_server, delete_server, duplicate_server —
// and disconnect_server. They coordinate the store, the vault and the live sessions: a profile
// whose connection settings change, or that goes away, loses its sessions first.
#pragma once

#include <string>
#include <vector>

#include "app/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "store/servers.h"

namespace qm {

struct ServerSaveResult {
  ServerProfile server;
  std::vector<std::string> invalidated_server_ids;
};
Json to_json(const ServerSaveResult& result);

[[nodiscard]] Result<Json> get_state(AppState& state);
[[nodiscard]] Result<ServerSaveResult> save_server(AppState& state, const ServerDraft& draft);
[[nodiscard]] Result<ServerProfile> rename_server(AppState& state, const std::string& server_id,
                                                  const std::string& name);
[[nodiscard]] Result<> delete_server(AppState& state, const std::string& server_id);
[[nodiscard]] Result<ServerProfile> duplicate_server(AppState& state, const std::string& server_id);
[[nodiscard]] Result<> disconnect_server(AppState& state, const std::string& server_id);
// The vault teardown: every live session ends, then every cached connection is dropped.
[[nodiscard]] Result<> end_all_sessions(AppState& state);

}  // namespace qm
