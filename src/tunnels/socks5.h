// The SOCKS5 greeting and request of RFC 1928, for a proxy that offers no authentication and
// CONNECT only.
//
//   auto destination = socks5_handshake(client.fd());   // blocking, 10 s per read
//   ... open the channel to destination->host:port, then:
//   send_socks5_success(client.fd());
//
// The client gets 05 FF when it offers no method without authentication; any other refusal
// (SOCKS4, BIND, UDP ASSOCIATE, a bad address type) gets no reply, the caller just closes the
// connection. A domain name is passed on as sent, for the server to resolve.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace qm {

inline constexpr auto kSocksReadLimit = std::chrono::seconds(10);

struct SocksDestination {
  std::string host;  // a name as sent, dotted IPv4, or IPv6 in its RFC 5952 form
  std::uint16_t port = 0;
};

// Where the handshake's bytes come from: exactly `length` more of them, or why there are none.
using SocksReader = std::function<Result<std::string>(std::size_t length)>;

// The greeting ("05 n methods…"): whether the client offers to go without authentication. Fails
// for anything but SOCKS5.
[[nodiscard]] Result<bool> read_socks5_greeting(const SocksReader& read);

// The request after the method reply: a CONNECT to an IPv4 or IPv6 address or to a name, which
// is never empty and holds no control characters (it travels on as a C string) and no bytes
// that are not UTF-8.
[[nodiscard]] Result<SocksDestination> read_socks5_request(const SocksReader& read);

// Reads the greeting and the request from a connected socket in blocking mode; each read waits
// at most `read_limit`, and gives up at once when `cancel_fd` (if any) becomes readable. The
// error says why (for tests; the client only sees the close).
[[nodiscard]] Result<SocksDestination> socks5_handshake(
    int fd, std::chrono::milliseconds read_limit = kSocksReadLimit, int cancel_fd = -1);

// The reply once the destination is reached: success, bound address 0.0.0.0, port 0.
[[nodiscard]] Result<> send_socks5_success(int fd);

}  // namespace qm
