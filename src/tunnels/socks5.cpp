#include "tunnels/socks5.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "core/text.h"
#include "ssh/socket.h"

namespace qm {
namespace {

struct Limits {
  std::chrono::milliseconds read;
  int cancel_fd;
};

// Reads exactly `length` bytes, each wait bounded by the read limit and cut short by the cancel
// descriptor.
Result<std::string> read_exact(int fd, std::size_t length, Limits limits) {
  std::string bytes(length, '\0');
  std::size_t have = 0;
  while (have < length) {
    pollfd waiting[2] = {{fd, POLLIN, 0}, {limits.cancel_fd, POLLIN, 0}};
    const int ready = ::poll(waiting, 2, static_cast<int>(limits.read.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail("The SOCKS client did not finish its request in time");
    if (ready < 0) return fail(errno_text(errno));
    if (waiting[1].revents != 0) return fail("The tunnel is ending");
    const ssize_t got = ::recv(fd, bytes.data() + have, length - have, 0);
    if (got == 0) return fail("The SOCKS client closed the connection");
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text(errno));
    }
    have += static_cast<std::size_t>(got);
  }
  return bytes;
}

Result<> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::uint8_t byte_at(const std::string& bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

Result<std::string> read_address(int fd, std::uint8_t type, Limits limit) {
  switch (type) {
    case 1: {
      const auto raw = TRY(read_exact(fd, 4, limit));
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, raw.data(), text, sizeof(text));
      return std::string(text);
    }
    case 3: {
      const auto length = byte_at(TRY(read_exact(fd, 1, limit)), 0);
      auto name = TRY(read_exact(fd, length, limit));
      if (!is_valid_utf8(name)) return fail("Invalid SOCKS host");
      return name;
    }
    case 4: {
      const auto raw = TRY(read_exact(fd, 16, limit));
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, raw.data(), text, sizeof(text));  // glibc writes RFC 5952 form
      return std::string(text);
    }
    default:
      return fail("Invalid SOCKS address");
  }
}

}  // namespace

Result<SocksDestination> socks5_handshake(int fd, std::chrono::milliseconds read_limit,
                                          int cancel_fd) {
  const Limits limit{read_limit, cancel_fd};
  const auto greeting = TRY(read_exact(fd, 2, limit));
  if (byte_at(greeting, 0) != 5) return fail("Only SOCKS5 is supported");
  const auto methods = TRY(read_exact(fd, byte_at(greeting, 1), limit));
  if (methods.find('\0') == std::string::npos) {
    static_cast<void>(send_all(fd, std::string_view("\x05\xff", 2)));
    return fail("SOCKS client requires authentication");
  }
  TRY(send_all(fd, std::string_view("\x05\x00", 2)));

  const auto request = TRY(read_exact(fd, 4, limit));  // version and reserved byte unchecked
  if (byte_at(request, 1) != 1) return fail("Only SOCKS CONNECT is supported");
  SocksDestination destination;
  destination.host = TRY(read_address(fd, byte_at(request, 3), limit));
  const auto port = TRY(read_exact(fd, 2, limit));
  destination.port = static_cast<std::uint16_t>(byte_at(port, 0) << 8 | byte_at(port, 1));
  return destination;
}

Result<> send_socks5_success(int fd) {
  static constexpr std::array<char, 10> kSuccess{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return send_all(fd, std::string_view(kSuccess.data(), kSuccess.size()));
}

}  // namespace qm
