// Small text helpers shared across subsystems. Reading a remote script's output has its own kit
// in core/script_output.h.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

// Removes leading and trailing Unicode white space (UTF-8).
std::string trim(std::string_view text);

// The length of the Unicode white-space character (UTF-8) at `pos`, or 0 when there is none.
[[nodiscard]] std::size_t white_space_length(std::string_view text, std::size_t pos);

// A required field of a form, trimmed; blank fails with "Enter a {label}".
[[nodiscard]] Result<std::string> required_text(std::string_view value, std::string_view label);

// A UTF-8 continuation byte (10xxxxxx): text cut before one would split a character.
constexpr bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is valid so far but not
// complete (0 to 3): a stream decoder keeps them for the next read instead of replacing them.
[[nodiscard]] std::size_t incomplete_utf8_tail(std::string_view bytes);

// ASCII letters in lower case; every other byte as it is.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

// Whether `text` contains any of `phrases`.
[[nodiscard]] bool contains_any(std::string_view text, std::span<const std::string_view> phrases);

}  // namespace qm
