// The tunnel workers: one thread per running tunnel moves all of its connections.
//
// Local and SOCKS tunnels listen here and carry each accepted connection on a channel of one SSH
// session, opened when the first client arrives and again after it died. A remote tunnel asks
// the server to listen and connects each forwarded channel to its target here. Either way the
// worker polls its listener, the SSH socket, every client socket and the entry's wake-up pipe,
// and moves bytes as they become ready (tunnels/link.h). Work that may block (a SOCKS client's
// handshake, connecting to a remote tunnel's target) runs on a short helper thread that hands
// its result back through the wake-up pipe (tunnels/inbox.h); the worker joins its helpers
// before it ends.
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

// Runs a tunnel until it is stopped or fails; returns the text that ended it, if any. When it
// returns, its sockets are closed, its session is freed and its helper threads have ended.
std::optional<std::string> run_forward_tunnel(LocalData& data, const TunnelConfig& config,
                                              const std::shared_ptr<TunnelEntry>& entry);
std::optional<std::string> run_remote_tunnel(LocalData& data, const TunnelConfig& config,
                                             const std::shared_ptr<TunnelEntry>& entry);

}  // namespace qm
