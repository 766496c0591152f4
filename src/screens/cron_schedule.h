// Crontab schedules: the five fields (minute, hour, day of month, month, day of week) read the
// way the server's cron reads them, their next run, and a plain-language description.
//
//   auto schedule = parse_cron_schedule("0 9 * * mon-fri");       // nullopt when cron would not
//   auto next = next_cron_run(*schedule, now, std::chrono::hours(2)); // the server at UTC+2
//   describe_cron_schedule("0 0 * * 0");                           // "Every Sunday at midnight"
//
// A field is a comma-separated list of "*", a number or name, or a range "a-b", each of "*" and
// ranges optionally stepped ("*/5", "1-10/3"). Month and weekday names (three letters or the
// full word, any case, also "tues" and "thurs") stand for their numbers; weekday 0 and 7 are
// both Sunday. As in cron, when both day fields are restricted (neither begins with "*") a day
// matches either of them; otherwise it must match both.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  std::bitset<13> months;   // 1..12
  std::bitset<7> weekdays;  // 0 (Sunday)..6
  bool days_star = false;   // the day-of-month field begins with "*"
  bool weekdays_star = false;

  bool operator==(const CronSchedule&) const = default;
};

// The five fields separated by blanks; nothing when any field is not valid.
[[nodiscard]] std::optional<CronSchedule> parse_cron_schedule(std::string_view text);

// The first whole minute after `now` at which the schedule runs, read in the wall-clock time of
// a server whose clock is `utc_offset` ahead of UTC; nothing when it never runs (February 30th)
// within the next 28 years, the longest a leap day on a given weekday can take.
[[nodiscard]] std::optional<std::chrono::sys_seconds> next_cron_run(
    const CronSchedule& schedule, std::chrono::system_clock::time_point now,
    std::chrono::seconds utc_offset = std::chrono::seconds{0});

// "Every minute", "Every hour", ..., "Custom schedule".
[[nodiscard]] std::string describe_cron_schedule(std::string_view schedule);

// `date +%z`'s "+0200" or "-0530" as seconds east of UTC; nothing for anything else.
[[nodiscard]] std::optional<std::chrono::seconds> parse_utc_offset(std::string_view text);

}  // namespace qm
