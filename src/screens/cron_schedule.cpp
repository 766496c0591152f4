/*
 * Parses five-field cron expressions, finds their next run and gives common ones a plain
 * description. Each field becomes a mask with one bit per allowed value, built element by element
 * against the field's range and names. The search walks forward day by day over those masks, then
 * by hour and minute, in the server's wall-clock time, and converts the result back to UTC at the
 * end. Describing compares text only and does not parse.
 */
#include "screens/cron_schedule.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/script_output.h"
#include "core/text.h"

namespace qm {
namespace {

using namespace std::chrono;

struct Name {
  std::string_view text;
  int value;
};

// Entries must be lower case, because parse_value lowers only the text it is given. "may" stands
// once, its short and full forms being the same.
constexpr std::array kMonthNames{
    Name{"jan", 1},      Name{"feb", 2},       Name{"mar", 3},      Name{"apr", 4},
    Name{"may", 5},      Name{"jun", 6},       Name{"jul", 7},      Name{"aug", 8},
    Name{"sep", 9},      Name{"oct", 10},      Name{"nov", 11},     Name{"dec", 12},
    Name{"january", 1},  Name{"february", 2},  Name{"march", 3},    Name{"april", 4},
    Name{"june", 6},     Name{"july", 7},      Name{"august", 8},   Name{"september", 9},
    Name{"october", 10}, Name{"november", 11}, Name{"december", 12}};
// Sunday is 0 here, so "sun-tue" is 0-2, while "sat-sun" would be 6-0 and is refused as a backward
// range.
constexpr std::array kWeekdayNames{
    Name{"sun", 0},       Name{"mon", 1},      Name{"tue", 2},    Name{"tues", 2},
    Name{"wed", 3},       Name{"thu", 4},      Name{"thurs", 4},  Name{"fri", 5},
    Name{"sat", 6},       Name{"sunday", 0},   Name{"monday", 1}, Name{"tuesday", 2},
    Name{"wednesday", 3}, Name{"thursday", 4}, Name{"friday", 5}, Name{"saturday", 6}};

// Both bounds are inclusive, and high must stay below 64 because values become bits of a 64-bit
// mask. An empty names span leaves numbers only.
struct FieldRule {
  int low;
  int high;
  std::span<const Name> names;
};

// The range is not checked here; add_element does that before it uses the value.
std::optional<int> parse_value(std::string_view text, const FieldRule& rule) {
  if (auto number = parse_number<int>(text)) return number;
  const std::string lower = to_lower_ascii(text);
  for (const auto& name : rule.names) {
    if (name.text == lower) return name.value;
  }
  return std::nullopt;
}

// One element of a list: "*", "n", "a-b", "*/s" or "a-b/s"; its values join `bits`.
bool add_element(std::string_view element, const FieldRule& rule, std::uint64_t& bits) {
  int step = 1;
  bool steppable = true;
  if (const auto slash = element.find('/'); slash != std::string_view::npos) {
    const auto parsed = parse_number<int>(element.substr(slash + 1));
    if (!parsed || *parsed < 1) return false;
    step = *parsed;
    element = element.substr(0, slash);
  } else {
    // Without a slash a single value is fine, so the refusal below applies only to elements that
    // had one.
    steppable = false;
  }
  int first = rule.low;
  int last = rule.high;
  if (element != "*") {
    const auto dash = element.find('-');
    const auto a = parse_value(element.substr(0, dash), rule);
    if (!a) return false;
    first = last = *a;
    if (dash != std::string_view::npos) {
      const auto b = parse_value(element.substr(dash + 1), rule);
      if (!b) return false;
      last = *b;
    } else if (steppable) {
      return false;  // cron refuses a step after a single value ("5/10")
    }
  }
  // Must come before the shift, which is only defined for values 0 to 63.
  if (first < rule.low || last > rule.high || first > last) return false;
  // Steps count from the start of the range, not from zero: "10-40/15" sets 10, 25 and 40.
  for (int value = first; value <= last; value += step) bits |= std::uint64_t{1} << value;
  return true;
}

// Elements add up, so duplicates and overlaps do no harm. An empty element, as in "1,,2" or "1,",
// makes the whole field invalid.
std::optional<std::uint64_t> parse_field(std::string_view field, const FieldRule& rule) {
  std::uint64_t bits = 0;
  for (auto element : split_fields(field, ',')) {
    if (element.empty() || !add_element(element, rule, bits)) return std::nullopt;
  }
  return bits;
}

bool day_matches(const CronSchedule& s, const year_month_day& date) {
  const bool by_day = s.days[static_cast<unsigned>(date.day())];
  const bool by_weekday = s.weekdays[weekday{sys_days{date}}.c_encoding()];
  return s.days_star || s.weekdays_star ? by_day && by_weekday : by_day || by_weekday;
}

// The first minute of the day at or after `from` that the schedule runs at.
std::optional<minutes> first_time_of_day(const CronSchedule& s, minutes from) {
  for (auto hour = duration_cast<hours>(from).count(); hour < 24; ++hour) {
    if (!s.hours[hour]) continue;
    // The starting minute holds only in the first hour. From 10:30, "15 * * * *" finds nothing
    // left in hour 10 and gives 11:15.
    const int start_minute =
        hour == duration_cast<hours>(from).count() ? (from % hours(1)).count() : 0;
    for (int minute = start_minute; minute < 60; ++minute) {
      if (s.minutes[minute]) return hours(hour) + minutes(minute);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CronSchedule> parse_cron_schedule(std::string_view text) {
  const auto fields = split_words(text);
  if (fields.size() != 5) return std::nullopt;
  const auto minute = parse_field(fields[0], {0, 59, {}});
  const auto hour = parse_field(fields[1], {0, 23, {}});
  const auto day = parse_field(fields[2], {1, 31, {}});
  const auto month = parse_field(fields[3], {1, 12, kMonthNames});
  auto weekday = parse_field(fields[4], {0, 7, kWeekdayNames});
  if (!minute || !hour || !day || !month || !weekday) return std::nullopt;
  // "5-7" sets bits 5, 6 and 7; this adds bit 0, and the mask below drops bit 7, leaving Friday,
  // Saturday and Sunday.
  if (*weekday & (std::uint64_t{1} << 7)) *weekday |= 1;  // 7 is Sunday too
  CronSchedule schedule;
  schedule.minutes = *minute;
  schedule.hours = *hour;
  schedule.days = *day;
  schedule.months = *month;
  schedule.weekdays = *weekday & 0x7f;
  // Read from the text, not the bits: "1-31" sets the same days as "*" but does not count as a
  // star in day_matches.
  schedule.days_star = fields[2].starts_with('*');
  schedule.weekdays_star = fields[4].starts_with('*');
  return schedule;
}

std::optional<sys_seconds> next_cron_run(const CronSchedule& schedule, system_clock::time_point now,
                                         seconds utc_offset) {
  // 10,249 days, a little over 28 years. The limit ends the search for dates that never come, such
  // as "0 0 30 2 *".
  constexpr int kSearchDays = 28 * 366 + 1;
  // Starts at the next full minute, so a run due in the current minute is not returned. Adding the
  // offset makes the calendar arithmetic below work on the server's wall clock.
  const auto local = floor<minutes>(now + utc_offset) + minutes(1);
  const auto first_day = floor<days>(local);
  auto from = duration_cast<minutes>(local - first_day);
  // Only the first day starts part-way through; every later one starts at midnight, also after a
  // continue.
  for (int offset = 0; offset < kSearchDays; ++offset, from = minutes(0)) {
    const sys_days day = first_day + days(offset);
    const year_month_day date{day};
    if (!schedule.months[static_cast<unsigned>(date.month())] || !day_matches(schedule, date)) {
      continue;
    }
    if (const auto time = first_time_of_day(schedule, from)) {
      // Back to UTC with the same offset. At 21:30 UTC and +02:00 the search starts at 23:31
      // local, and "0 0 * * *" gives the next local midnight, 22:00 UTC.
      return time_point_cast<seconds>(day + *time) - utc_offset;
    }
  }
  return std::nullopt;
}

// Only the ends are trimmed, so the fixed forms match just with single spaces between fields, as
// make_job's callers join them. An equivalent spelling such as "0 0 * * 7" is a custom schedule.
std::string describe_cron_schedule(std::string_view schedule) {
  const std::string text = trim(schedule);
  if (text == "* * * * *") return "Every minute";
  if (text == "0 * * * *") return "Every hour";
  if (text == "0 0 * * *") return "Every day at midnight";
  if (text == "0 0 * * 0") return "Every Sunday at midnight";
  if (text == "0 0 1 * *") return "On the first day of every month";
  if (text.starts_with("*/") && text.ends_with(" * * * *")) return "At a regular minute interval";
  return "Custom schedule";
}

std::optional<seconds> parse_utc_offset(std::string_view text) {
  // For blank text find_last_not_of gives npos, and adding 1 wraps to 0, leaving an empty view
  // that the size check refuses.
  text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  if (text.size() != 5 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const auto hh = parse_number<unsigned>(text.substr(1, 2));
  const auto mm = parse_number<unsigned>(text.substr(3, 2));
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  const seconds offset = hours(*hh) + minutes(*mm);
  // The sign covers hours and minutes together: "+0530" is 19800 seconds, "-0330" is -12600.
  return text[0] == '-' ? -offset : offset;
}

}  // namespace qm
