/*
 * Runs the server's half of the SOCKS5 opening exchange on a client socket: greeting in, two-byte
 * method reply out, CONNECT request in, success reply later. The parsers pull bytes through a
 * callback and never touch the socket; socks5_handshake binds that callback to read_exact and
 * sends the method reply between the two parsers. Fields are read strictly in order and never
 * beyond their announced length, so whatever the client sends after the request stays in the
 * socket for the caller.
 */
#include "tunnels/socks5.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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
    // poll skips a negative descriptor and leaves its revents at 0, so a cancel_fd of -1 simply
    // never cancels.
    pollfd waiting[2] = {{fd, POLLIN, 0}, {limits.cancel_fd, POLLIN, 0}};
    const int ready = ::poll(waiting, 2, static_cast<int>(limits.read.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail("The SOCKS client did not finish its request in time");
    if (ready < 0) return fail(errno_text(errno));
    // Checked before the data, so a stop wins even when client bytes are ready too.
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
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// char may be signed: without the cast, a length byte of 0xC8 could read as -56 instead of 200.
std::uint8_t byte_at(const std::string& bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Result<std::string> read_address(const SocksReader& read, std::uint8_t type) {
  switch (type) {
    case 1: {
      const auto raw = TRY(read(4));
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, raw.data(), text, sizeof(text));
      return std::string(text);
    }
    case 3: {
      const auto length = byte_at(TRY(read(1)), 0);
      // A length of 0 gives an empty name, refused below; one length byte caps the name at 255.
      auto name = TRY(read(length));
      // The channel request takes the name as a C string: a NUL would cut it short and send
      // the connection somewhere the client never named.
      if (name.empty() || has_control_character(name) || !is_valid_utf8(name)) {
        return fail("Invalid SOCKS host");
      }
      return name;
    }
    case 4: {
      const auto raw = TRY(read(16));
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, raw.data(), text, sizeof(text));  // glibc writes RFC 5952 form
      return std::string(text);
    }
    default:
      return fail("Invalid SOCKS address");
  }
}

}  // namespace

Result<bool> read_socks5_greeting(const SocksReader& read) {
  const auto greeting = TRY(read(2));
  if (byte_at(greeting, 0) != 5) return fail("Only SOCKS5 is supported");
  // The whole method list is consumed even if the first entry would do, since leftovers would be
  // taken for the request. A count of 0 gives an empty list, and so false.
  const auto methods = TRY(read(byte_at(greeting, 1)));
  return methods.find('\0') != std::string::npos;
}

Result<SocksDestination> read_socks5_request(const SocksReader& read) {
  const auto request = TRY(read(4));  // version and reserved byte unchecked
  if (byte_at(request, 1) != 1) return fail("Only SOCKS CONNECT is supported");
  SocksDestination destination;
  destination.host = TRY(read_address(read, byte_at(request, 3)));
  const auto port = TRY(read(2));
  // High byte first: 0x01 0xBB gives 1 << 8 | 187 = 443.
  destination.port = static_cast<std::uint16_t>(byte_at(port, 0) << 8 | byte_at(port, 1));
  return destination;
}

Result<SocksDestination> socks5_handshake(int fd, std::chrono::milliseconds read_limit,
                                          int cancel_fd) {
  const Limits limit{read_limit, cancel_fd};
  const SocksReader read = [&](std::size_t length) { return read_exact(fd, length, limit); };
  if (!TRY(read_socks5_greeting(read))) {
    static_cast<void>(send_all(fd, std::string_view("\x05\xff", 2)));
    return fail("SOCKS client requires authentication");
  }
  // The explicit length keeps the zero byte, which would otherwise end the literal after 05.
  TRY(send_all(fd, std::string_view("\x05\x00", 2)));
  return read_socks5_request(read);
}

Result<> send_socks5_success(int fd) {
  static constexpr std::array<char, 10> kSuccess{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return send_all(fd, std::string_view(kSuccess.data(), kSuccess.size()));
}

}  // namespace qm
