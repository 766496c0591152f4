/*
 * Feeds the text printed by a remote access check to its parser and compares the status, user id
 * and sudo flag that come back. Each value stands on its own line, after a marker and a tab, and
 * other output may surround it. Bad input gives one fixed error sentence, whatever was wrong.
 */
#include "live/log_streams.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(LogAccessProbe, ReadsTheMarkerLinesAndRefusesAnythingElse) {
  // Valid in every case, so only the status line decides whether a probe is accepted.
  const std::string tail =
      "__QUILLMERE_LOG_UID__\t1000\n__QUILLMERE_LOG_PASSWORDLESS_SUDO__\ttrue\n";
  const struct {
    std::string output;
    std::optional<int> status;  // none: refused
  } cases[] = {
      {"\n__QUILLMERE_LOG_ACCESS_STATUS__\t0\n" + tail, 0},
      // What the test printed comes first; the marker line still stands alone.
      {"journalctl: No journal files were found.\n__QUILLMERE_LOG_ACCESS_STATUS__\t1\n" + tail, 1},
      {"__QUILLMERE_LOG_ACCESS_STATUS__\t+2\r\n" + tail, 2},
      {"__QUILLMERE_LOG_ACCESS_STATUS__\t-1\n" + tail, -1},
      {tail, std::nullopt},
      {"__QUILLMERE_LOG_ACCESS_STATUS__\t\n" + tail, std::nullopt},
      {"__QUILLMERE_LOG_ACCESS_STATUS__\tone\n" + tail, std::nullopt},
      {"__QUILLMERE_LOG_ACCESS_STATUS__\t+-1\n" + tail, std::nullopt},
      {"__QUILLMERE_LOG_ACCESS_STATUS__\t99999999999\n" + tail, std::nullopt},
      {"x __QUILLMERE_LOG_ACCESS_STATUS__\t0\n" + tail, std::nullopt},
  };
  // A single sign and a trailing CR are accepted, so "+2\r\n" reads as 2. An empty value, two
  // signs or a number too large for int refuses the whole probe.
  for (const auto& c : cases) {
    const auto probe = parse_log_access_probe(c.output);
    if (!c.status) {
      EXPECT_EQ(probe.error(), "The server returned an invalid live-log access probe") << c.output;
      continue;
    }
    ASSERT_TRUE(probe.has_value()) << c.output;
    EXPECT_EQ(probe->access_status, *c.status);
    EXPECT_EQ(probe->user_id, "1000");
    EXPECT_TRUE(probe->passwordless_sudo);
  }
  // A nonzero status is a result to report, not a parse error. The user id stays text, so root is
  // "0".
  const auto root = parse_log_access_probe(
      "__QUILLMERE_LOG_ACCESS_STATUS__\t1\n__QUILLMERE_LOG_UID__\t0\n"
      "__QUILLMERE_LOG_PASSWORDLESS_SUDO__\tfalse\n");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->user_id, "0");
  EXPECT_FALSE(root->passwordless_sudo);
}

}  // namespace
}  // namespace qm
