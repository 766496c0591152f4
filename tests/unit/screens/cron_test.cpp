// The cron screen: schedules read as cron reads them, their next runs in the server's time, the
// listing of crontabs with every kind of line (tests/fixtures/cron/), and the rewriting of a
// crontab, which must leave every line it is not about byte for byte.
#include "screens/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/time_text.h"
#include "screens/cron_schedule.h"

namespace qm {
namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testing::HasSubstr;

// Binary mode keeps carriage returns and odd bytes as they are in the file. A file that cannot be
// opened reads as empty, so empty text is reported as a missing fixture; the test still goes on
// with it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/cron/" + name, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}

// "2026-12-15T13:03:30" in UTC.
sys_seconds at(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // sscanf needs a terminated string, which a string_view does not promise, hence the copy. All
  // six numbers must be found.
  if (std::sscanf(std::string(text).c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    ADD_FAILURE() << "bad time " << text;
  }
  const sys_days day{year{y} / mo / d};
  return day + hours(h) + minutes(mi) + seconds(s);
}

// A Tuesday afternoon.
const sys_seconds kNow = at("2026-12-15T13:03:30");

TEST(CronSchedule, AcceptsWhatCronAcceptsAndNothingElse) {
  // Covers both numbers for Sunday, names in any case and at several lengths ("thurs", "tuesday"),
  // lists, stepped ranges and extra spaces between the fields.
  for (std::string_view good :
       {"* * * * *", "*/5 * * * *", "0 0 * * 0", "0 0 * * 7", "0 9 * * 1-5", "0,30 8-18/2 * * *",
        "0 0 1 jan,Jul *", "0 0 * * SUN-sat", "0 0 * * thurs", "0 0 * * tuesday",
        "0 0 1 december *", "59 23 31 12 7", "  0  0 * *  * "}) {
    EXPECT_TRUE(parse_cron_schedule(good)) << good;
  }
  // Each entry breaks one rule: too few or too many fields, a value just outside its range, a step
  // of 0 or one on a single number, a range that runs backwards, an empty list item, or a name cut
  // too short.
  for (std::string_view bad :
       {"", "* * * *", "0 0 * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * 32 * *",
        "* * * 13 *", "* * * * 8", "*/0 * * * *", "5/10 * * * *", "10-5 * * * *", "1,,2 * * * *",
        "a * * * *", "* * * * mo", "-1 * * * *", "* * * * sun-", "every day * * * *"}) {
    EXPECT_FALSE(parse_cron_schedule(bad)) << bad;
  }
}

TEST(CronSchedule, NextRunFollowsCronsRules) {
  const struct {
    std::string_view schedule;
    // The clock stands 30 seconds into its minute. The next run is always a later minute, so "3 13
    // * * *" at 13:03:30 waits until the next day.
    sys_seconds now;
    // What the server's clock is ahead of UTC. With +2h, 13:03 UTC is 15:03 there; its next
    // midnight, less two hours, is 22:00 UTC on the same date.
    seconds offset;
    std::optional<std::string_view> next;  // UTC
  } cases[] = {
      {"* * * * *", kNow, 0s, "2026-12-15T13:04:00"},
      {"5 13 * * *", kNow, 0s, "2026-12-15T13:05:00"},
      {"3 13 * * *", kNow, 0s, "2026-12-16T13:03:00"},  // this minute has begun
      {"0 0 * * 0", kNow, 0s, "2026-12-20T00:00:00"},   // Sunday
      {"0 0 * * 7", kNow, 0s, "2026-12-20T00:00:00"},
      {"0 9 * * 1-5", kNow, 0s, "2026-12-16T09:00:00"},
      {"0 9 * * 1-5", at("2026-12-18T10:00:00"), 0s, "2026-12-21T09:00:00"},  // Fri -> Mon
      {"0 0 * * thurs", kNow, 0s, "2026-12-17T00:00:00"},
      {"0 12 * jan-mar sat", kNow, 0s, "2027-01-02T12:00:00"},
      {"0 0 1 DEC *", kNow, 0s, "2027-12-01T00:00:00"},
      {"10-20/5 8 * * *", kNow, 0s, "2026-12-16T08:10:00"},
      // Both day fields restricted: either one will do.
      {"0 0 1,11,21,31 * fri", kNow, 0s, "2026-12-18T00:00:00"},
      // A day field that begins with "*" (even stepped): both must match.
      {"0 0 */10 * fri", kNow, 0s, "2027-01-01T00:00:00"},
      {"0 0 29 2 *", kNow, 0s, "2028-02-29T00:00:00"},
      {"0 0 30 2 *", kNow, 0s, std::nullopt},
      // The server's own time: midnight at UTC+2 is 22:00 UTC.
      {"0 0 * * *", kNow, 2h, "2026-12-15T22:00:00"},
      {"30 12 * * *", kNow, -(5h + 30min), "2026-12-15T18:00:00"},
      {"5 0 * * 3", kNow, 11h, "2026-12-15T13:05:00"},  // already Wednesday at UTC+11
  };
  for (const auto& c : cases) {
    const auto schedule = parse_cron_schedule(c.schedule);
    ASSERT_TRUE(schedule) << c.schedule;
    const auto next = next_cron_run(*schedule, c.now, c.offset);
    // A date that never comes, such as 30 February, must end in no value and not in an endless
    // search. The search still has to reach far enough for 29 February, over a year ahead here.
    if (!c.next) {
      EXPECT_FALSE(next) << c.schedule;
    } else {
      ASSERT_TRUE(next) << c.schedule;
      EXPECT_EQ(*next, at(*c.next)) << c.schedule << " at offset " << c.offset.count();
    }
  }
}

// Only a few fixed schedules have a sentence, found after trimming; any other valid one is "Custom
// schedule".
TEST(CronSchedule, DescriptionsAndOffsets) {
  const std::pair<std::string_view, std::string_view> descriptions[] = {
      {"* * * * *", "Every minute"},
      {"0 * * * *", "Every hour"},
      {"0 0 * * *", "Every day at midnight"},
      {" 0 0 * * 0 ", "Every Sunday at midnight"},
      {"0 0 1 * *", "On the first day of every month"},
      {"*/15 * * * *", "At a regular minute interval"},
      {"0 9 * * 1-5", "Custom schedule"},
  };
  for (const auto& [schedule, text] : descriptions)
    EXPECT_EQ(describe_cron_schedule(schedule), text);

  EXPECT_EQ(parse_utc_offset("+0200\n"), 2h);
  // The sign covers the minutes too: "-0530" is minus 19,800 seconds, not minus five hours plus
  // thirty minutes.
  EXPECT_EQ(parse_utc_offset("-0530"), -(5h + 30min));
  EXPECT_EQ(parse_utc_offset("+0000"), 0s);
  // A zone name gives no value instead of 0, so an unreadable offset is not mistaken for UTC.
  EXPECT_EQ(parse_utc_offset("UTC"), std::nullopt);
  EXPECT_EQ(parse_utc_offset(""), std::nullopt);
}

TEST(CronListing, UserCrontabWithEveryKindOfLine) {
  const std::string crontab = fixture("crontab-every-kind.txt");
  const auto jobs = read_user_crontab(crontab, "ops", {kNow, 0s});
  ASSERT_EQ(jobs.size(), 4u);

  // A line without an id of its own gets one from its position, counted from 0, and its text. That
  // is why the line itself is passed along with the 4.
  EXPECT_EQ(jobs[0].id, cron_line_id(crontab_lines(crontab)[4], 4));
  EXPECT_THAT(jobs[0].id, testing::StartsWith("user:line:4:"));
  EXPECT_EQ(jobs[0].schedule, "30 2 * * 1");
  // The command is everything after the fifth field, redirections included.
  EXPECT_EQ(jobs[0].command, "/usr/local/bin/backup --full >/dev/null 2>&1");
  EXPECT_EQ(jobs[0].next_run, "2026-12-21T02:30:00+00:00");
  EXPECT_EQ(jobs[0].source, "User crontab");
  EXPECT_EQ(jobs[0].user, "ops");
  EXPECT_TRUE(jobs[0].editable);

  // This line carries an id in a trailing comment. That id is used instead of a position, and the
  // comment is not part of the command.
  EXPECT_EQ(jobs[1].id, "user:2b7c1f8e-1111-4e22-9a33-0123456789ab");
  EXPECT_EQ(jobs[1].command, "/usr/bin/check");
  EXPECT_EQ(jobs[1].human_schedule, "At a regular minute interval");
  EXPECT_TRUE(jobs[1].enabled);

  EXPECT_EQ(jobs[2].id, "user:5d0e9f3a-2222-4b44-8c55-abcdefabcdef");
  // A disabled job is a comment line to cron but is still listed, with its schedule read from
  // behind the marker.
  EXPECT_FALSE(jobs[2].enabled);
  EXPECT_EQ(jobs[2].schedule, "0 0 * * 0");
  EXPECT_EQ(jobs[2].human_schedule, "Every Sunday at midnight");

  EXPECT_EQ(jobs[3].schedule, "15 14 1 * *");
  EXPECT_EQ(jobs[3].command, "echo \"with spaces\"");
  // Positions count every line, also those that hold no job: the fourth job is at index 9.
  EXPECT_THAT(jobs[3].id, testing::StartsWith("user:line:9:"));
}

TEST(CronListing, SystemFilesAreReadOnlyWithTheirUserColumn) {
  const auto jobs = read_system_cron(fixture("system-listing.txt"), {kNow, 0s});
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].id, "system:/etc/crontab:3");
  EXPECT_EQ(jobs[0].schedule, "17 * * * *");
  // System files have a sixth column for the user, which must be taken off before the command.
  EXPECT_EQ(jobs[0].user, "root");
  EXPECT_EQ(jobs[0].command, "cd / && run-parts --report /etc/cron.hourly");
  EXPECT_EQ(jobs[0].next_run, "2026-12-15T13:17:00+00:00");
  EXPECT_FALSE(jobs[0].editable);
  EXPECT_EQ(jobs[2].id, "system:/etc/cron.d/e2scrub_all:5");
  EXPECT_EQ(jobs[2].source, "/etc/cron.d/e2scrub_all");
  EXPECT_EQ(jobs[3].id, "system:/etc/cron.d/e2scrub_all:6");
}

TEST(CronListing, TheScriptOutputInTheServersTimeWithACrontabThatMimicsAMarker) {
  // The user's crontab comes last in the output. Whatever follows its marker is therefore the
  // user's text, even a line that looks like another marker.
  const std::string output =
      "__QUILLMERE_CRON_V1__offset\n+0200\n__QUILLMERE_CRON_V1__system\n"
      "/etc/crontab\t0 0 * * * root daily\n"
      "__QUILLMERE_CRON_V1__user\n"
      "0 0 * * * mine\n__QUILLMERE_CRON_V1__system\n/etc/x\t0 0 * * * root fake\n";
  const auto jobs = read_cron_listing(output, "ops", kNow);
  // The user's two jobs come first and the system's one after them. Had the second system marker
  // been believed, "fake" would have appeared as a job from /etc/x.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].command, "mine");
  EXPECT_EQ(jobs[0].next_run, "2026-12-15T22:00:00+00:00");
  // The crontab's look-alike lines stay the user's own.
  EXPECT_EQ(jobs[1].source, "User crontab");
  EXPECT_EQ(jobs[2].command, "daily");
  EXPECT_EQ(jobs[2].id, "system:/etc/crontab:0");
  // No crontab: system jobs alone.
  EXPECT_EQ(read_cron_listing("__QUILLMERE_CRON_V1__offset\n+0000\n__QUILLMERE_CRON_V1__system\n"
                              "/etc/crontab\t0 0 * * * root daily\n__QUILLMERE_CRON_V1__user\n",
                              "ops", kNow)
                .size(),
            1u);
}

TEST(CronInput, RefusedBeforeConnecting) {
  // A wrong number of fields and five fields that make no sense have different sentences. The
  // command may have spaces around it, but a line break or a carriage return is refused, even at
  // the end, because it would split or spoil the crontab line.
  const struct {
    std::string schedule;
    std::string command;
    Result<> verdict;
  } cases[] = {
      {"0 * * * *", " /bin/true ", {}},
      {"0 * * * * *", "x", fail("Cron schedules need exactly five fields")},
      {"0 * * *", "x", fail("Cron schedules need exactly five fields")},
      {"0 * * * daily", "x", fail("That cron expression is not valid")},
      {"0 * * * *", "  ", fail("Enter a single-line cron command")},
      {"0 * * * *", "echo a\necho b", fail("Enter a single-line cron command")},
      {"0 * * * *", "echo a\r", fail("Enter a single-line cron command")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_cron_job_input({std::nullopt, c.schedule, c.command, true}), c.verdict)
        << c.schedule << " / " << c.command;
  }
  // "delete" is a known action, so it is the id that is refused: jobs from system files cannot be
  // changed. The next line is the reverse, a user's job with an unknown action.
  EXPECT_EQ(check_cron_action("system:/etc/crontab:3", "delete"), fail("Unsupported cron action"));
  EXPECT_EQ(check_cron_action("user:abc", "run"), fail("Unsupported cron action"));
}

// Lines the parser does not understand, a carriage return and bytes that are not UTF-8.
const std::string kMixed =
    "# my notes\r\nSHELL=/bin/bash\n\n@reboot /bin/boot\n0 1 * * * /bin/hand-written\n"
    "MAILTO=\"\xff\xfe\"\n5 * * * * /bin/job # quillmere:user:aaaa\n";

TEST(CronRewrite, SavingANewJobAppendsItAndKeepsEverythingElse) {
  const auto updated = save_job_in_crontab(
      kMixed, {std::nullopt, " 0 * * * * ", " /bin/new ", false}, "user:new-id");
  ASSERT_TRUE(updated) << updated.error();
  // The new job goes at the very end, trimmed, with the disabled marker in front because it was
  // saved as not enabled, and with its id in a trailing comment.
  EXPECT_EQ(*updated, kMixed + "# QUILLMERE_DISABLED 0 * * * * /bin/new # quillmere:user:new-id\n");
  // A user without a crontab gets a one-line crontab.
  EXPECT_EQ(save_job_in_crontab("", {std::nullopt, "0 * * * *", "x", true}, "user:n"),
            "0 * * * * x # quillmere:user:n\n");
}

TEST(CronRewrite, AHandWrittenLineKeepsItsIdAfterAnEditWhereverItMoves) {
  // The line has index 4 in the text above: comment, SHELL, blank line, @reboot, then this one.
  const std::string id = cron_line_id("0 1 * * * /bin/hand-written", 4);
  // With an id given this is an edit. "user:x" is meant for new jobs and must not show up in the
  // result.
  const auto edited = save_job_in_crontab(kMixed, {id, "0 2 * * *", "/bin/edited", true}, "user:x");
  ASSERT_TRUE(edited) << edited.error();
  std::string expected = kMixed;
  // 27 is the length of the old line, 10 characters of schedule and 17 of command. The new line
  // carries the old positional id in its comment, which makes it permanent.
  expected.replace(expected.find("0 1 * * * /bin/hand-written"), 27,
                   "0 2 * * * /bin/edited # quillmere:" + id);
  EXPECT_EQ(*edited, expected);

  // A line added above it moves it; it is still the same job.
  const std::string moved = "# new first line\n" + *edited;
  // The job is now at index 5, but the id in its comment still says 4. The comment wins over the
  // position, so an id the screen already holds goes on working.
  const auto jobs = read_user_crontab(moved, "ops", {kNow, 0s});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, id);
  EXPECT_EQ(jobs[0].command, "/bin/edited");
  EXPECT_TRUE(apply_cron_action(moved, {id, CronAction::Delete}));
}

TEST(CronRewrite, AStalePositionalIdChangesNothing) {
  // A positional id fits only if both the index and the text agree. Otherwise an edit or a
  // deletion could hit whatever line had moved to that place.
  const std::string id = cron_line_id("0 1 * * * /bin/hand-written", 4);
  // Another admin put a line above it: index 4 now holds the @reboot line.
  const std::string changed = "# added\n" + kMixed;
  EXPECT_EQ(save_job_in_crontab(changed, {id, "0 2 * * *", "x", true}, "user:x"),
            fail("That cron job no longer exists"));
  EXPECT_EQ(apply_cron_action(changed, {id, CronAction::Delete}),
            fail("That cron job no longer exists"));
  // Or the line itself was changed in place.
  std::string edited_in_place = kMixed;
  // Here the index still fits and only the text differs, which is refused just the same.
  edited_in_place.replace(edited_in_place.find("hand-written"), 12, "other");
  EXPECT_EQ(apply_cron_action(edited_in_place, {id, CronAction::Disable}),
            fail("That cron job no longer exists"));
  EXPECT_EQ(apply_cron_action(kMixed, {"user:gone", CronAction::Enable}),
            fail("That cron job no longer exists"));
}

TEST(CronRewrite, EnableDisableAndDelete) {
  // Two lines share one id, as after copying a line by hand, and the first has stray spaces at
  // both ends.
  const std::string crontab =
      "MAILTO=me\n  5 * * * * /bin/job # quillmere:user:aaaa  \n# keep\n"
      "6 * * * * /bin/dup # quillmere:user:aaaa\n";
  const auto disabled = apply_cron_action(crontab, {"user:aaaa", CronAction::Disable});
  ASSERT_TRUE(disabled);
  // Both lines with the id change, and the rewritten one loses its stray spaces. The lines in
  // between are left as they were.
  EXPECT_EQ(*disabled,
            "MAILTO=me\n# QUILLMERE_DISABLED 5 * * * * /bin/job # quillmere:user:aaaa\n# keep\n"
            "# QUILLMERE_DISABLED 6 * * * * /bin/dup # quillmere:user:aaaa\n");
  // Disabling twice leaves one marker; enabling strips it.
  EXPECT_EQ(apply_cron_action(*disabled, {"user:aaaa", CronAction::Disable}), *disabled);
  // Enabling does not bring back the original spacing, so the result is compared with the tidied
  // lines.
  EXPECT_EQ(apply_cron_action(*disabled, {"user:aaaa", CronAction::Enable}),
            "MAILTO=me\n5 * * * * /bin/job # quillmere:user:aaaa\n# keep\n"
            "6 * * * * /bin/dup # quillmere:user:aaaa\n");
  EXPECT_EQ(apply_cron_action(crontab, {"user:aaaa", CronAction::Delete}), "MAILTO=me\n# keep\n");
  // Every other line byte for byte, and a final newline even where there was none.
  EXPECT_EQ(apply_cron_action(kMixed + "# no final newline", {"user:aaaa", CronAction::Delete}),
            kMixed.substr(0, kMixed.find("5 * * * *")) + "# no final newline\n");
}

}  // namespace
}  // namespace qm
