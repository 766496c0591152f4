// Listening sockets of local and SOCKS tunnels, and the connections a remote tunnel makes here.
//
//   auto listener = TRY(bind_tunnel_listener(config));   // non-blocking, ready to accept
//   auto target = TRY(connect_tunnel_target(host, port, cancel_fd)); // remote tunnels' local end
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "ssh/socket.h"
#include "store/tunnel_definitions.h"

namespace qm {

// Binds the definition's bind host and port, trying each address the host resolves to. A SOCKS
// proxy has no authentication, so every one of its addresses must be loopback (127.0.0.0/8 or
// exactly ::1; an IPv4-mapped address is not). Errors: "Could not bind {}:{}: {}", the SOCKS
// loopback sentence, "Could not resolve tunnel bind host {}: {}", "Tunnel bind host {} did not
// resolve to an address", "Could not configure tunnel listener: {}".
[[nodiscard]] Result<Socket> bind_tunnel_listener(const TunnelConfig& config);

// Resolves `host` here and connects to each address in turn until one answers (the system's
// own timeout); "Could not reach local tunnel target: {}". The socket comes back non-blocking.
// A connect in progress gives up once `cancel_fd` becomes readable (resolving the name cannot
// be cut short).
[[nodiscard]] Result<Socket> connect_tunnel_target(const std::string& host, std::uint16_t port,
                                                   int cancel_fd = -1);

// Blocking or non-blocking mode for a socket; the error is the system's text.
[[nodiscard]] Result<> set_non_blocking(int fd, bool on);

}  // namespace qm
