/*
 * Checks the text forms of generated ids and of time points, both against fixed patterns and, for
 * times, against exact strings.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/ids.h"
#include "core/time_text.h"

namespace qm {
namespace {

TEST(Uuid, IsVersion4LowerCaseAndUnique) {
  // The third group must begin with the version digit 4, and the fourth with 8, 9, a or b, which
  // carry the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TimeText, UsesTheShortestExactFractionAndANumericOffset) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 12 / 15} + hours{2} + minutes{10} + seconds{45};
  // Fractions take 0, 3, 6 or 9 digits, the fewest that lose nothing: 120us does not fit three
  // digits, so it becomes .000120.
  const struct {
    nanoseconds fraction;
    const char* expected;
  } cases[] = {
      {0ns, "2026-12-15T02:10:45+00:00"},
      {500ms, "2026-12-15T02:10:45.500+00:00"},
      {123456us, "2026-12-15T02:10:45.123456+00:00"},
      {120us, "2026-12-15T02:10:45.000120+00:00"},
      {123456789ns, "2026-12-15T02:10:45.123456789+00:00"},
      {1ns, "2026-12-15T02:10:45.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_text(system_clock::time_point(
                  duration_cast<system_clock::duration>(base.time_since_epoch() + c.fraction))),
              c.expected);
  }
}

TEST(TimeText, NowIsRfc3339InUtc) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(now_text(), form));
}

}  // namespace
}  // namespace qm
