/*
 * Works on UTF-8 text byte by byte, without a locale. trim() measures white space at both ends
 * with white_space_length(), and required_text() builds on trim(). is_valid_utf8() decodes each
 * sequence and checks the value, while decode_utf8_lossy() and incomplete_utf8_tail() check the
 * range of each byte. Those two must accept the same ranges, so that a tail held back for the next
 * read is one the decoder could still complete.
 */
#include "core/text.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qm {

// `pos` may equal the size, which gives 0, but beyond it substr() throws. A sequence cut off by
// the end of the text matches nothing, as substr() then returns fewer bytes.
std::size_t white_space_length(std::string_view text, std::size_t pos) {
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
    if (text.substr(pos, space.size()) == space) return space.size();
  }
  return 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t smallest = 0;
    char32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      smallest = 0x80;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      smallest = 0x800;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      smallest = 0x10000;
      code = lead & 0x07;
    } else {
      return false;
    }
    // Checked before the loop below, which reads the continuation bytes without looking at the end
    // again.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The bit patterns alone let bad values through: C0 80 decodes to 0, below the 0x80 that needs
    // two bytes, and ED A0 80 decodes to the surrogate 0xD800.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = white_space_length(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walk back to the start of the last UTF-8 sequence.
    std::size_t start = end - 1;
    while (start > begin && is_utf8_continuation(text[start])) --start;
    // The white space must fill the whole stretch. For C2 A0 at the end both lengths are 2 and it
    // is cut; for a space followed by a stray 80 they are 1 and 2, so both bytes stay.
    if (white_space_length(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    // How many continuation bytes follow and the range the first of them must fall in; the
    // narrowed ranges exclude overlong forms, surrogates and values past U+10FFFF.
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      text += kReplacement;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < needed; ++k, ++end) {
      if (end >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[end]);
      // Only the first continuation byte has a narrowed range. E0 80 fails here at once, since 80
      // is below A0.
      if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) {
        complete = false;
        break;
      }
    }
    // A broken sequence becomes one replacement character; the byte that broke it starts over.
    if (complete) {
      text.append(bytes.substr(i, end - i));
    } else {
      text += kReplacement;
    }
    // `end` is at least i + 1, so the loop always advances. For E2 82 41 it stops at 41: E2 82
    // becomes one replacement character and the A is kept.
    i = end;
  }
  return text;
}

// Looks for the last lead byte and asks whether the bytes after it could still grow into a valid
// sequence. E2 82 gives 2, as one more byte is needed; E2 82 AC is complete and gives 0.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  // The lead byte of the last sequence lies within the last three bytes, or the tail is whole.
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if (byte >= 0x80 && byte <= 0xBF) continue;  // a continuation byte: look further back
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed = 2;
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed = 3;
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return 0;  // ASCII or a byte that starts nothing
    }
    const std::size_t present = back - 1;
    if (present >= needed) return 0;  // complete (or broken): the decoder settles it now
    for (std::size_t k = 0; k < present; ++k) {
      const auto next = static_cast<unsigned char>(bytes[size - back + 1 + k]);
      // No later byte can repair a wrong one, so E0 80 is not held back.
      if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) return 0;
    }
    return back;
  }
  // Reached when the input is empty or the bytes looked at are all continuation bytes, as after a
  // complete four-byte sequence.
  return 0;
}

std::string to_lower_ascii(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    // Bytes of multi-byte characters are outside A to Z, so UTF-8 text stays valid.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  // An empty list gives false, but an empty phrase is found in every text.
  return std::ranges::any_of(
      phrases, [&](std::string_view phrase) { return text.find(phrase) != text.npos; });
}

Result<std::string> required_text(std::string_view value, std::string_view label) {
  auto trimmed = trim(value);
  if (trimmed.empty()) return fail(fmt::format("Enter a {}", label));
  return trimmed;
}

}  // namespace qm
