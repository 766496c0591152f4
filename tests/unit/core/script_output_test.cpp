// The script-output kit on the shapes remote scripts print.
#include "core/script_output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/page.h"

namespace qm {
namespace {

using Views = std::vector<std::string_view>;
constexpr std::string_view kMarker = "__QUILLMERE_OVERVIEW_V1__";

TEST(ScriptOutput, SplitsLinesFieldsAndWords) {
  // Empty text has no lines, while an empty string further down is still one empty field.
  EXPECT_EQ(split_lines(""), Views{});
  EXPECT_EQ(split_lines("a\nb"), (Views{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\n\r\nb\n"), (Views{"a", "", "b"}));  // the last line feed ends "b"
  EXPECT_EQ(split_lines("a\rb\r\r\n"), (Views{"a\rb\r"}));        // only one CR before LF goes

  // Two tabs in a row keep an empty field between them, so later columns hold their positions.
  EXPECT_EQ(split_fields("root\t0\t\t/root"), (Views{"root", "0", "", "/root"}));
  EXPECT_EQ(split_fields(""), Views{""});
  EXPECT_EQ(split_fields("a:b", ':'), (Views{"a", "b"}));

  // Unlike fields, words treat a run of blanks as one separator and ignore blanks at both ends,
  // vertical tabs and carriage returns included.
  EXPECT_EQ(split_words("  /dev/sda1\t 100  \v 50%\r"), (Views{"/dev/sda1", "100", "50%"}));
  EXPECT_EQ(split_words(" \t\n"), Views{});

  // The second argument of join_words is the first word to take. Runs of blanks come back as
  // single spaces, and an index at or past the three words gives empty text.
  const Views words = split_words("sshd:  root@pts/0   [priv]");
  EXPECT_EQ(join_words(words, 0), "sshd: root@pts/0 [priv]");
  EXPECT_EQ(join_words(words, 2), "[priv]");
  EXPECT_EQ(join_words(words, 3), "");
  EXPECT_EQ(join_words(words, 9), "");
}

TEST(ScriptOutput, ReadsOnlyWholeNumbers) {
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  // The last decimal here is one above the 64-bit maximum: overflow is refused, not wrapped.
  // Blanks, signs and units are refused too, so a number is never read from part of a field.
  for (std::string_view bad : {"", " 1", "1 ", "+1", "-1", "1k", "18446744073709551616", "0x1"}) {
    EXPECT_EQ(parse_number<std::uint64_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_number<std::uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(parse_number<std::int32_t>("-12"), -12);
  EXPECT_EQ(parse_number<double>("0.25"), 0.25);
  // Floating-point parsers commonly accept nan and inf, but here only finite values count; 1e999
  // is too large for a double.
  for (std::string_view bad : {"nan", "inf", "1e999", "1,5", ""}) {
    EXPECT_EQ(parse_number<double>(bad), std::nullopt) << bad;
  }
  // Plain unsigned addition would wrap to 3 here.
  EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max() - 1, 5),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

TEST(ScriptOutput, ReadsKeyValueLines) {
  // The second hostname replaces the first, only the first tab splits a line, a line without a tab
  // is skipped, and an empty key is kept.
  const KeyValues values =
      parse_key_values("hostname\t web \nno tab\nmodel\tA\tB\r\nhostname\tdb\n\tempty key\n");
  EXPECT_EQ(values, (KeyValues{{"hostname", "db"}, {"model", "A\tB"}, {"", "empty key"}}));
  // A missing key gives a null pointer, so the pointer is checked before it is dereferenced.
  ASSERT_NE(value_of(values, "model"), nullptr);
  EXPECT_EQ(*value_of(values, "model"), "A\tB");
  EXPECT_EQ(value_of(values, "kernel"), nullptr);
  EXPECT_EQ(split_key_value("no tab"), std::nullopt);
}

TEST(ScriptOutput, SplitsSectionsAtMarkerLines) {
  const struct {
    const char* name;
    std::string output;
    Sections expected;
  } cases[] = {
      {"text before the first marker is dropped",
       "motd line\n__QUILLMERE_OVERVIEW_V1__uptime\n12\n",
       {{"uptime", "12\n"}}},
      {"a repeated name continues its section",
       "__QUILLMERE_OVERVIEW_V1__cpu\nbefore\t1\n__QUILLMERE_OVERVIEW_V1__memory\nMemTotal: 1 kB\n"
       "__QUILLMERE_OVERVIEW_V1__cpu\nafter\t2\n",
       {{"cpu", "before\t1\nafter\t2\n"}, {"memory", "MemTotal: 1 kB\n"}}},
      {"carriage returns end lines and names are trimmed",
       "\r\n__QUILLMERE_OVERVIEW_V1__ profile \r\nhostname\tweb\r\n\r\n",
       {{"profile", "hostname\tweb\n\n"}}},
      {"an empty section exists", "__QUILLMERE_OVERVIEW_V1__network\n", {{"network", ""}}},
      {"a marker must begin the line",
       "__QUILLMERE_OVERVIEW_V1__a\n x __QUILLMERE_OVERVIEW_V1__b\n",
       {{"a", " x __QUILLMERE_OVERVIEW_V1__b\n"}}},
      {"no markers at all", "sh: 1: syntax error\n", {}},
  };
  // Section text is rebuilt with plain line feeds: the CRLF case yields "hostname\tweb\n\n", its
  // blank line kept.
  for (const auto& c : cases) {
    EXPECT_EQ(split_sections(c.output, kMarker), c.expected) << c.name;
  }
  // An absent section reads as empty text, the same as one that printed nothing.
  EXPECT_EQ(section_text(split_sections("__QUILLMERE_OVERVIEW_V1__cpu\n", kMarker), "storage"), "");
}

TEST(ScriptOutput, CutsShownOutputAtOneMebibyteOnACharacterBoundary) {
  // Text of exactly the limit passes unchanged. One byte more cuts it and adds the note, so a cut
  // result can be longer than the limit.
  const std::string exact(kShownOutputLimit, 'a');
  EXPECT_EQ(truncate_output(exact), exact);
  EXPECT_EQ(truncate_output(exact + "b"), exact + std::string(kOutputTruncatedNote));
  EXPECT_EQ(kOutputTruncatedNote, "\n\n[Output truncated at 1 MB by Quillmere]");

  // A four-byte character across the limit is left out whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // Only two bytes of room remain for a four-byte character, so the cut moves back to the limit
  // minus two instead of splitting it.
  const std::string before(kShownOutputLimit - 2, 'a');
  EXPECT_EQ(truncate_output(before + emoji), before + std::string(kOutputTruncatedNote));
  // One that ends exactly at the limit stays.
  const std::string fits(kShownOutputLimit - 4, 'a');
  // The "z" puts the text one byte over the limit; without it nothing would be cut.
  EXPECT_EQ(truncate_output(fits + emoji + "z"), fits + emoji + std::string(kOutputTruncatedNote));
}

TEST(Page, TheWindowHoldsAtMostFiveThousandAndFetchesOneMore) {
  // A page size of 0 is raised to 1, and sizes above 5000 are lowered to 5000.
  EXPECT_EQ(page_window(0, 0), (PageWindow{0, 1}));
  EXPECT_EQ(page_window(7, 100), (PageWindow{7, 100}));
  EXPECT_EQ(page_window(0, 10'000), (PageWindow{0, 5000}));
  EXPECT_EQ(page_window(0, std::numeric_limits<std::uint64_t>::max()), (PageWindow{0, 5000}));

  const PageWindow window = page_window(10, 5);
  EXPECT_EQ(window.first_line(), 11u);
  EXPECT_EQ(window.last_line(), 16u);
  EXPECT_EQ(window.first_line(2), 13u);  // after two lines of headings
  EXPECT_EQ(window.last_line(2), 18u);
  // Offset plus one would wrap to 0 here; both ends stay at the maximum instead.
  const PageWindow far = page_window(std::numeric_limits<std::uint64_t>::max(), 3);
  EXPECT_EQ(far.first_line(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(far.last_line(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Page, TheExtraRowBecomesHasMore) {
  const PageWindow window = page_window(0, 2);
  EXPECT_EQ(make_page<int>({}, window), (Page<int>{{}, false}));
  EXPECT_EQ(make_page<int>({1, 2}, window), (Page<int>{{1, 2}, false}));
  // The third row exceeds the limit of 2, so it is dropped from the items and reported as more to
  // come.
  EXPECT_EQ(make_page<int>({1, 2, 3}, window), (Page<int>{{1, 2}, true}));

  const std::vector<int> all{1, 2, 3, 4, 5};
  // page_of_all cuts the window from a complete list: offset 1 and limit 2 give 2 and 3, with 4
  // still left. An offset past the end gives an empty page with nothing more.
  EXPECT_EQ(page_of_all(all, page_window(1, 2)), (Page<int>{{2, 3}, true}));
  EXPECT_EQ(page_of_all(all, page_window(3, 2)), (Page<int>{{4, 5}, false}));
  EXPECT_EQ(page_of_all(all, page_window(9, 2)), (Page<int>{{}, false}));
  EXPECT_EQ(page_of_all(all, page_window(0, 0)), (Page<int>{{1}, true}));
}

struct Row {
  std::string name;
};
// Must stay in the same namespace as Row, so that argument-dependent lookup finds it when a
// Page<Row> is converted.
Json to_json(const Row& row) {
  return Json{{"name", row.name}};
}

TEST(Page, JsonHasItemsThenHasMore) {
  // Comparing the dumped text also fixes the key order, which comparing Json values might not.
  EXPECT_EQ(to_json(Page<Row>{{{"a"}}, true}).dump(), R"({"items":[{"name":"a"}],"hasMore":true})");
}

}  // namespace
}  // namespace qm
