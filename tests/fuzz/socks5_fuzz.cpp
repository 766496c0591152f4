// The SOCKS5 greeting and request on arbitrary client bytes, read from memory instead of a
// socket. Beyond not crashing: an accepted request consumed exactly its own bytes, its port is
// the two bytes that end it, an address reads back to the bytes sent, and a name is non-empty
// UTF-8 without control characters (it goes on as a C string).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text.h"
#include "tunnels/socks5.h"

namespace {

// Hands out the input's bytes in order, as the socket would; running out is the client closing.
struct Bytes {
  std::string_view rest;
  std::size_t taken = 0;

  qm::SocksReader reader() {
    return [this](std::size_t length) -> qm::Result<std::string> {
      if (length > rest.size()) return qm::fail("The SOCKS client closed the connection");
      std::string out(rest.substr(0, length));
      rest.remove_prefix(length);
      taken += length;
      return out;
    };
  }
};

void check_request(std::string_view input) {
  Bytes bytes{input};
  const auto destination = qm::read_socks5_request(bytes.reader());
  if (!destination) {
    if (destination.error().empty()) std::abort();
    return;
  }
  const auto* sent = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t used = bytes.taken;
  if (used < 7 || sent[1] != 1) std::abort();
  if (destination->port != (sent[used - 2] << 8 | sent[used - 1])) std::abort();
  const std::string& host = destination->host;
  unsigned char address[16] = {};
  switch (sent[3]) {
    case 1:
      if (used != 4 + 4 + 2 || ::inet_pton(AF_INET, host.c_str(), address) != 1 ||
          std::memcmp(address, sent + 4, 4) != 0) {
        std::abort();
      }
      break;
    case 4:
      if (used != 4 + 16 + 2 || ::inet_pton(AF_INET6, host.c_str(), address) != 1 ||
          std::memcmp(address, sent + 4, 16) != 0) {
        std::abort();
      }
      break;
    case 3:
      if (used != 4 + 1 + sent[4] + 2 || host != input.substr(5, sent[4]) || host.empty() ||
          host.find('\0') != std::string::npos || !qm::is_valid_utf8(host)) {
        std::abort();
      }
      for (const char c : host) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
      }
      break;
    default:
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The request alone, so every input explores it, then the whole exchange.
  check_request(input);
  Bytes bytes{input};
  const auto open = qm::read_socks5_greeting(bytes.reader());
  if (open) {
    if (size < 2 || data[0] != 5 || bytes.taken != 2u + data[1]) std::abort();
    if (*open != (input.substr(2, data[1]).find('\0') != std::string_view::npos)) std::abort();
    if (*open) check_request(bytes.rest);
  } else if (size >= 2 && data[0] == 5 && size >= 2u + data[1]) {
    std::abort();  // a complete SOCKS5 greeting is always read
  }
  return 0;
}
