/*
 * Converts between the raw bytes of remote paths and UTF-8 text that can carry them, and splits
 * and joins such paths. Escaping maps each byte that is not valid UTF-8 to one character in
 * U+EF80..U+EFFF, and unescaping maps it back, so a path survives a round trip through text. The
 * splitting functions return views into their argument, which must outlive them.
 */
#include "files/remote_path.h"

#include "core/text.h"

namespace qm {
namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  // Reading past the end gives 0, which is no continuation byte, so a sequence cut short fails the
  // range checks below.
  const auto byte = [&](std::size_t i) -> unsigned char {
    return at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  const auto tail = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (!in(byte(i), 0x80, 0xBF)) return false;
    return true;
  };
  if (in(lead, 0xC2, 0xDF)) return tail(1, 2) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    // The narrower second byte rules out overlong forms after E0 and the surrogates U+D800..U+DFFF
    // after ED.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in(byte(1), low, high) && tail(2, 3) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    // After F0 this rules out overlong forms, and after F4 anything above U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), low, high) && tail(2, 4) ? 4 : 0;
  }
  return 0;
}

// U+EF80..U+EFFF, the range that carries escaped bytes, starts EE BE or EE BF.
bool is_escape_range(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) == 0xEE && at + 1 < bytes.size() &&
         in(static_cast<unsigned char>(bytes[at + 1]), 0xBE, 0xBF);
}

// Takes bytes from 0x80 up; a lower one would land outside the range unescape_remote_bytes
// recognises. Byte FF becomes U+EFFF, written EE BF BF.
void append_escaped(std::string& out, unsigned char byte) {
  const unsigned code = 0xEF00u + byte;
  out += static_cast<char>(0xE0 | (code >> 12));
  out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (code & 0x3F));
}

}  // namespace

std::string escape_remote_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = sequence_length(bytes, at);
    // Real characters from the escape range are escaped as well, byte by byte, or unescaping would
    // take them for escapes. U+EF80 (EE BE 80) becomes U+EFEE, U+EFBE, U+EF80.
    if (length == 0 || (length == 3 && is_escape_range(bytes, at))) {
      const std::size_t count = length == 0 ? 1 : length;
      for (std::size_t i = 0; i < count; ++i)
        append_escaped(out, static_cast<unsigned char>(bytes[at + i]));
      at += count;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string unescape_remote_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // is_escape_range looks at two bytes only, so the length check makes sure the third is there
    // and valid.
    if (is_escape_range(text, at) && sequence_length(text, at) == 3) {
      const unsigned code = (0xEu << 12) |
                            ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
      out += static_cast<char>(code - 0xEF00u);
      at += 3;
    } else {
      out += text[at++];
    }
  }
  return out;
}

std::string remote_path_argument(std::string_view text) {
  // Trimming comes before unescaping, so it never sees the restored raw bytes.
  std::string trimmed = trim(text);
  if (trimmed.empty()) return ".";
  return unescape_remote_bytes(trimmed);
}

std::string join_remote(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // Avoids a double slash at the root: "/" and "etc" give "/etc".
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

std::string_view remote_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // These name folders, so like a path ending in "/" they give an empty name, which
  // write_remote_file refuses.
  if (name == "." || name == "..") return {};
  return name;
}

std::string_view remote_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Without this case "/etc" would give an empty parent, which stands for a path with no slash.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace qm
