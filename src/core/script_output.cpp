/*
 * Cuts script output into lines, fields and words as views into the caller's text, which must
 * outlive them. Key/value lists and sections are instead copied into maps and no longer depend on
 * the output; the lookups return a pointer or view into the map, good only as long as the entry
 * is.
 */
#include "core/script_output.h"

#include "core/text.h"

namespace qm {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves past the line feed, so "a\n\nb\n" gives "a", "" and "b"; empty text gives no lines.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  // Pushes before testing for the end, so an empty line gives one empty field and "a\t" gives two.
  for (;;) {
    const auto end = line.find(separator);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_blank(text[at])) ++at;
    // Trailing blanks leave `at` equal to `start`, and no empty word is added.
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i];
  }
  return joined;
}

std::optional<std::pair<std::string_view, std::string_view>> split_key_value(
    std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, tab), line.substr(tab + 1)};
}

KeyValues parse_key_values(std::string_view text) {
  KeyValues values;
  for (auto line : split_lines(text)) {
    if (const auto pair = split_key_value(line)) {
      values.insert_or_assign(std::string(pair->first), std::string(pair->second));
    }
  }
  return values;
}

const std::string* value_of(const KeyValues& values, std::string_view key) {
  const auto found = values.find(key);
  return found == values.end() ? nullptr : &found->second;
}

Sections split_sections(std::string_view output, std::string_view marker) {
  Sections sections;
  std::string* current = nullptr;
  for (auto line : split_lines(output)) {
    if (line.starts_with(marker)) {
      // Creates the section even if no line follows. The pointer stays good because std::map does
      // not move its elements on insertion.
      current = &sections[trim(line.substr(marker.size()))];
      continue;
    }
    if (current) current->append(line).append("\n");
  }
  return sections;
}

std::string_view section_text(const Sections& sections, std::string_view name) {
  const auto found = sections.find(name);
  return found == sections.end() ? std::string_view() : std::string_view(found->second);
}

std::string truncate_output(std::string text) {
  if (text.size() <= kShownOutputLimit) return text;
  // The text is longer than the limit here, so text[cut] exists; the note comes on top, so the
  // result can exceed the limit.
  std::size_t cut = kShownOutputLimit;
  while (cut > 0 && is_utf8_continuation(text[cut])) --cut;
  text.resize(cut);
  text += kOutputTruncatedNote;
  return text;
}

}  // namespace qm
