#include "core/text.h"

#include <array>

namespace qm {
namespace {

// Unicode white space (what Unicode calls White_Space) as UTF-8 sequences.
bool is_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  static constexpr std::array<std::string_view, 25> kSpaces{
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto space : kSpaces) {
    if (text.substr(pos, space.size()) == space) {
      length = space.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < text.size() && is_space_at(text, begin, length)) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    // Walk back to the start of the last UTF-8 sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_space_at(text, start, length) || start + length != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qm
