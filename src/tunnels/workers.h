// The tunnel workers: one thread per running tunnel moves all of its connections.
//
// Local and SOCKS tunnels listen here and carry each accepted connection on a channel of one SSH
// session, opened when the first client arrives and again after it died. A remote tunnel asks
// the server to listen and connects each forwarded channel to its target here. Either way the
// worker polls its listener, the SSH socket, every client socket and the entry's wake-up pipe,
// and moves bytes as they become ready (tunnels/link.h). Work that may block (a SOCKS client's
// handshake, connecting to a remote tunnel's target) runs on a short helper thread that hands
// its result back through the wake-up pipe.
//
// Errors of one connection close that connection and go to standard error as one line; errors
// that end the tunnel are its result, which the worker keeps in the entry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/local_data.h"
#include "store/tunnel_definitions.h"
#include "tunnels/tunnel_entry.h"

namespace qm {

// Runs a tunnel until it is stopped or fails; returns the text that ended it, if any. `previous`
// is the entry of an earlier start of the same definition, whose port must be free first.
std::optional<std::string> run_forward_tunnel(LocalData& data, const TunnelConfig& config,
                                              const std::shared_ptr<TunnelEntry>& entry,
                                              const std::shared_ptr<TunnelEntry>& previous);
std::optional<std::string> run_remote_tunnel(LocalData& data, const TunnelConfig& config,
                                             const std::shared_ptr<TunnelEntry>& entry,
                                             const std::shared_ptr<TunnelEntry>& previous);

}  // namespace qm
