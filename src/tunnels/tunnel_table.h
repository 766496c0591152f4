// The tunnel runtime's commands and the process-wide table of started tunnels.
//
//   auto status = TRY(start_tunnel(data, tunnel_id));     // answers at once: running
//   TRY(stop_tunnel(tunnel_id));                           // returns once the worker has ended
//   auto statuses = TRY(get_tunnel_statuses(data, server_id));
//
// A started tunnel keeps its entry (and with it the error that ended it) until it is started
// again or the process ends. The live-session endings stop tunnels too:
//   TRY(stop_server_tunnels(data.db, server_id));  // server invalidation, disconnect_server
//   stop_all_tunnels();                            // before the vault's master password changes
// Stopping wakes the worker, which closes its listener and connections and frees its session
// at once, and then waits for it: when a stop returns, nothing of the tunnel runs any more. The
// wait is only long while the worker is in a step that cannot be cut short: logging in to the
// server (each step bounded by the session's timeouts), a remote tunnel's goodbye to a server
// that stopped answering (5 s at most), or resolving a remote tunnel's target name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "store/local_data.h"

namespace qm {

inline constexpr std::string_view kTunnelLockPoisoned = "Tunnel state lock was poisoned";

struct TunnelStatus {
  std::string id;
  bool running = false;
  std::optional<std::string> error;
};
Json to_json(const TunnelStatus& status);

[[nodiscard]] Result<TunnelStatus> start_tunnel(LocalData& data, const std::string& id);
[[nodiscard]] Result<> stop_tunnel(const std::string& id);
// One status per definition of the server, in name order; an empty list when the table's lock
// is poisoned.
[[nodiscard]] Result<std::vector<TunnelStatus>> get_tunnel_statuses(LocalData& data,
                                                                    const std::string& server_id);

[[nodiscard]] Result<> stop_server_tunnels(DatabaseHandle& db, const std::string& server_id);
void stop_all_tunnels();

}  // namespace qm
