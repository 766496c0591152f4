// Tunnel definitions: the SSH port forwards of a server, stored in the `tunnels` table. The
// tunnel runtime (tunnels/tunnel_table.h) starts and stops them; this is only their storage.
//
//   auto defs = TRY(tunnels_of_server(db, server_id));   // name order, regardless of case
//   auto def = TRY(load_tunnel(db, tunnel_id));          // "That tunnel no longer exists"
//
// Saving a definition never touches a tunnel running from it: the change applies at its next
// start. An existing definition keeps the server it was first saved with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "store/servers.h"

namespace qm {

struct TunnelConfig {
  std::string id;
  std::string server_id;
  std::string name;
  std::string kind;  // "local", "remote" or "socks"
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string target_host;  // may be empty for "socks"
  std::uint16_t target_port = 0;
};
Json to_json(const TunnelConfig& tunnel);

// The `input` argument of save_tunnel; the ports are checked by save_tunnel, not the decoder.
struct TunnelInput {
  std::optional<std::string> id;
  std::string server_id;
  std::string name;
  std::string kind;
  std::string bind_host;
  std::uint64_t bind_port = 0;
  std::string target_host;
  std::uint64_t target_port = 0;
};
// Throws DecodeError.
TunnelInput decode_tunnel_input(const Json& value);

// The `get_tunnels` command and the store operation of the same name: no check that the server
// exists, an unknown id has none.
[[nodiscard]] Result<std::vector<TunnelConfig>> tunnels_of_server(DatabaseHandle& db,
                                                                  const std::string& server_id);
[[nodiscard]] Result<TunnelConfig> load_tunnel(DatabaseHandle& db, const std::string& id);
// Checks the input, then stores it; the answer carries the input's serverId.
[[nodiscard]] Result<TunnelConfig> save_tunnel(DatabaseHandle& db, const TunnelInput& input);
[[nodiscard]] Result<> delete_tunnel(DatabaseHandle& db, const std::string& id);

}  // namespace qm
