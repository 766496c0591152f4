/*
 * Copies the text between single quotes byte by byte, so empty input still yields the word ''.
 */
#include "ssh/shell_quote.h"

namespace qm {

std::string shell_quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace qm
