#include "core/ids.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace qm {
namespace {

void fill_random(unsigned char* data, std::size_t size) {
  // RAND_bytes only fails when the system has no entropy source at all.
  if (RAND_bytes(data, static_cast<int>(size)) != 1) {
    throw std::runtime_error("The system's random source is unavailable");
  }
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  fill_random(data.data(), data.size());
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char byte : data) text += fmt::format("{:02x}", byte);
  return text;
}

}  // namespace qm
