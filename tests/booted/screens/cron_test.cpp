// The cron commands on a booted Debian 12 server, whose cron and crontab are Debian's own: a job
// through its whole life as the server's `crontab -l` shows it, a hand-written crontab kept
// byte for byte, the next run in the server's time zone, and the schedule parser against the
// server's own crontab parser.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted/screens/screen_fixture.h"
#include "core/script_output.h"
#include "screens/cron.h"
#include "screens/cron_schedule.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using test::kSudoPasswordUser;
using testing::HasSubstr;
using testing::StartsWith;

class BootedCron : public test::ScreenOnTestServer<test::TestServerProfile::Plain> {
 protected:
  std::string crontab_of(const std::string& user) {
    return server().run("crontab -l -u " + user + " 2>/dev/null || true");
  }
  Json user_jobs(const std::string& id) {
    const auto jobs = call("get_cron_jobs", {{"serverId", id}});
    EXPECT_TRUE(jobs) << jobs.error();
    Json mine = Json::array();
    const Json all = jobs.value_or(Json::array());
    for (const auto& job : all) {
      if (job["editable"] == true) mine.push_back(job);
    }
    return mine;
  }
  Result<Json> save(const std::string& id, Json input) {
    return call("save_cron_job", {{"serverId", id}, {"input", std::move(input)}});
  }
  Result<Json> act(const std::string& id, const Json& job_id, std::string_view action) {
    return call("cron_action", {{"serverId", id}, {"id", job_id}, {"action", action}});
  }
};

TEST_F(BootedCron, AJobFromCreationToDeletion) {
  const std::string id = sudo_password_profile();
  const auto listing = call("get_cron_jobs", {{"serverId", id}});
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_FALSE(listing->empty());  // Debian's /etc/crontab
  EXPECT_EQ((*listing)[0]["source"], "/etc/crontab");
  EXPECT_EQ((*listing)[0]["user"], "root");
  EXPECT_EQ(user_jobs(id).size(), 0u);

  ASSERT_TRUE(
      save(id, {{"schedule", "*/5 * * * *"}, {"command", "/bin/echo hi"}, {"enabled", true}}));
  Json jobs = user_jobs(id);
  ASSERT_EQ(jobs.size(), 1u);
  const Json job_id = jobs[0]["id"];
  EXPECT_THAT(job_id.get<std::string>(), StartsWith("user:"));
  EXPECT_EQ(jobs[0]["humanSchedule"], "At a regular minute interval");
  EXPECT_EQ(jobs[0]["user"], kSudoPasswordUser);
  EXPECT_THAT(jobs[0]["nextRun"].get<std::string>(), testing::EndsWith("+00:00"));
  EXPECT_EQ(crontab_of(kSudoPasswordUser),
            "*/5 * * * * /bin/echo hi # quillmere:" + job_id.get<std::string>() + "\n");

  ASSERT_TRUE(act(id, job_id, "disable"));
  EXPECT_THAT(crontab_of(kSudoPasswordUser), StartsWith("# QUILLMERE_DISABLED */5 * * * *"));
  EXPECT_EQ(user_jobs(id)[0]["enabled"], false);
  ASSERT_TRUE(act(id, job_id, "enable"));
  EXPECT_THAT(crontab_of(kSudoPasswordUser), StartsWith("*/5 * * * *"));

  ASSERT_TRUE(save(
      id,
      {{"id", job_id}, {"schedule", "0 9 * * 1-5"}, {"command", "/bin/true"}, {"enabled", true}}));
  jobs = user_jobs(id);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], job_id);
  EXPECT_EQ(jobs[0]["schedule"], "0 9 * * 1-5");
  EXPECT_EQ(jobs[0]["humanSchedule"], "Custom schedule");

  ASSERT_TRUE(act(id, job_id, "delete"));
  EXPECT_EQ(crontab_of(kSudoPasswordUser), "");
  EXPECT_EQ(act(id, job_id, "delete"), fail("That cron job no longer exists"));
}

TEST_F(BootedCron, AHandWrittenCrontabIsKeptByteForByte) {
  const std::string id = root_profile();
  const std::string original =
      "# m h dom mon dow command\nSHELL=/bin/bash\nMAILTO=\"\"\n30 2 * * 1 /usr/bin/backup\n"
      "@reboot /usr/bin/on-boot\n\n";
  server().run("printf '%s' '" + original + "' | crontab -");
  Json jobs = user_jobs(id);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string hand = jobs[0]["id"];
  EXPECT_THAT(hand, StartsWith("user:line:3:"));

  ASSERT_TRUE(save(id, {{"id", hand},
                        {"schedule", "30 3 * * 1"},
                        {"command", "/usr/bin/backup"},
                        {"enabled", true}}));
  std::string expected = original;
  const std::string_view before = "30 2 * * 1 /usr/bin/backup";
  expected.replace(expected.find(before), before.size(),
                   "30 3 * * 1 /usr/bin/backup # quillmere:" + hand);
  EXPECT_EQ(crontab_of("root"), expected);

  // The id stays with the line when another line comes before it.
  server().run("(echo '# a new first line'; crontab -l) | crontab -");
  jobs = user_jobs(id);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], hand);
  ASSERT_TRUE(act(id, hand, "delete"));
  std::string without = original;
  without.erase(without.find("30 2"), before.size() + 1);
  EXPECT_EQ(crontab_of("root"), "# a new first line\n" + without);
  server().run("crontab -r");
}

TEST_F(BootedCron, NextRunsAreInTheServersTimeZone) {
  const std::string id = root_profile();
  server().run("ln -sf /usr/share/zoneinfo/Etc/GMT-2 /etc/localtime");  // UTC+2, no summer time
  ASSERT_TRUE(save(id, {{"schedule", "0 0 * * *"}, {"command", "/bin/true"}, {"enabled", true}}));
  const Json jobs = user_jobs(id);
  server().run("ln -sf /usr/share/zoneinfo/Etc/UTC /etc/localtime; crontab -r");
  ASSERT_EQ(jobs.size(), 1u);
  // Midnight at UTC+2 is 22:00 UTC.
  EXPECT_THAT(jobs[0]["nextRun"].get<std::string>(), HasSubstr("T22:00:00+00:00"));
}

// The schedule parser against the server's own crontab, asked in one run. They agree except
// where noted: full weekday and month names, which the page may send, are refused by Debian's
// cron (its own message then comes back from the save); a reversed range, which Debian's cron
// takes as a field that never matches, is refused here.
TEST_F(BootedCron, TheScheduleParserAgreesWithTheServersCrontab) {
  const struct {
    std::string schedule;
    bool cron_accepts;
    bool we_accept;
  } cases[] = {
      {"*/5 * * * *", true, true},     {"0 0 * * 7", true, true},
      {"0 9 * * 1-5", true, true},     {"0,30 8-18/2 * * *", true, true},
      {"0 0 1 jan,Jul *", true, true}, {"0 0 * * SUN-sat", true, true},
      {"5-7 * * * *", true, true},     {"0 0 29 2 *", true, true},
      {"60 * * * *", false, false},    {"* 24 * * *", false, false},
      {"* * 0 * *", false, false},     {"* * 32 * *", false, false},
      {"* * * 13 *", false, false},    {"* * * * 8", false, false},
      {"5/10 * * * *", false, false},  {"1,,2 * * * *", false, false},
      {"a * * * *", false, false},     {"*/0 * * * *", false, false},
      {"0 0 * * mo", false, false},    {"0 0 * * tuesday", false, true},
      {"0 0 * * thurs", false, true},  {"0 0 1 december *", false, true},
      {"10-5 * * * *", true, false},
  };
  std::string script;
  for (const auto& c : cases) {
    script += fmt::format(
        "if out=$(echo {} | crontab -u {} - 2>&1); then echo yes; else echo \"no $out\" | tr "
        "'\\n' ' '; echo; fi; ",
        shell_quote(c.schedule + " /bin/true"), test::kNoSudoUser);
  }
  script += fmt::format("crontab -r -u {} 2>/dev/null || true", test::kNoSudoUser);
  const std::string output = server().run(script);
  const auto verdicts = split_lines(output);
  ASSERT_EQ(verdicts.size(), std::size(cases)) << output;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_EQ(verdicts[i] == "yes", cases[i].cron_accepts)
        << cases[i].schedule << ": " << verdicts[i];
    EXPECT_EQ(parse_cron_schedule(cases[i].schedule).has_value(), cases[i].we_accept)
        << cases[i].schedule;
  }
}

}  // namespace
}  // namespace qm
