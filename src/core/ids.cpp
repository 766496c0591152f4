/*
 * Draws random bytes from OpenSSL and prints them as hex, either as a UUID or as a plain string of
 * two digits per byte, and checks the form of UUID text. Both generators go through fill_random(),
 * which throws rather than let an identifier be built from unfilled bytes.
 */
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
  // Keeps the low four bits and fixes the high four: 0xAB becomes 0x4B, so the third group begins
  // with 4.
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

// Checks the form only: the version and variant digits may be any hex digit.
bool is_uuid(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace qm
