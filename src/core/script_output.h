// Reading what a remote script printed. Scripts print lines of tab-separated fields, sometimes
// "key<TAB>value" lists, and split a longer output into sections at marker lines that begin with
// "__QUILLMERE_". Parsers built from these never fail: what they cannot read falls back to a
// default.
//
//   const Sections sections = split_sections(output, "__QUILLMERE_OVERVIEW_V1__");
//   for (auto line : split_lines(section_text(sections, "storage"))) {
//     const auto columns = split_words(line);                     // blanks between columns
//     auto total = parse_number<std::uint64_t>(columns.at(1));    // nullopt unless all digits
//   }
//   const KeyValues values = parse_key_values(section_text(sections, "profile"));
//   if (const auto* kernel = value_of(values, "kernel")) ...
//
// Output that is shown to the user as it is (a command's result, container logs) is cut to
// 1 MiB first: truncate_output(std::move(text)).
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm {

// --- Lines, fields, words --------------------------------------------------------------------

// Lines as the script printed them: a final line feed ends the last line rather than opening an
// empty one, and a carriage return before a line feed is dropped.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// The fields of one record line, empty ones included: "a\t\tb" has three.
[[nodiscard]] std::vector<std::string_view> split_fields(std::string_view line,
                                                         char separator = '\t');

// Words between runs of blanks (space, tab, line feed, carriage return, vertical tab, form feed).
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// words[from], words[from + 1], ... joined with single spaces; empty when `from` is past the end.
// A table's last column that may hold blanks (a command line, a description) reads back this way.
[[nodiscard]] std::string join_words(const std::vector<std::string_view>& words, std::size_t from);

// --- Numbers ---------------------------------------------------------------------------------

// The whole of `text` as a decimal number, or nothing: no sign on unsigned types, no blanks, no
// trailing text, and for floating point nothing infinite or NaN (no figure a server reports can
// be either).
template <class Number>
[[nodiscard]] std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_floating_point_v<Number>) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  return value;
}

// a + b, or the largest value where the sum would wrap.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

// Kibibytes, as /proc and ps count them, in bytes; the largest value where that would wrap.
[[nodiscard]] constexpr std::uint64_t kib_to_bytes(std::uint64_t kib) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return kib > kMax / 1024 ? kMax : kib * 1024;
}

// --- Key/value lists -------------------------------------------------------------------------

// "key<TAB>value" split at the first tab, neither side trimmed; nothing for a line without one.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> split_key_value(
    std::string_view line);

// Every "key<TAB>value" line of `text`; lines without a tab are ignored and the last of a
// repeated key wins.
using KeyValues = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] KeyValues parse_key_values(std::string_view text);
// The value of `key`, or null when the list has none.
[[nodiscard]] const std::string* value_of(const KeyValues& values, std::string_view key);

// --- Sections --------------------------------------------------------------------------------

// Section name to its text: each of its lines followed by "\n".
using Sections = std::map<std::string, std::string, std::less<>>;

// A line that begins with `marker` opens the section named by the rest of the line (trimmed); a
// name seen before continues that section. Lines before the first marker belong to none.
[[nodiscard]] Sections split_sections(std::string_view output, std::string_view marker);
// A section the script never opened reads as empty.
[[nodiscard]] std::string_view section_text(const Sections& sections, std::string_view name);

// --- Output shown as it is -------------------------------------------------------------------

inline constexpr std::size_t kShownOutputLimit = 1'048'576;
inline constexpr std::string_view kOutputTruncatedNote =
    "\n\n[Output truncated at 1 MB by Quillmere]";

// Text of at most 1 MiB as it is; longer text cut at the last character boundary at or before
// that many bytes, followed by the note.
[[nodiscard]] std::string truncate_output(std::string text);

}  // namespace qm
