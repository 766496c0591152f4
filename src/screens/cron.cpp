/*
 * Lists a server's cron jobs and rewrites the login user's crontab. Listing runs one script, cuts
 * its output into the UTC offset, the system files' lines and the user's crontab, and turns each
 * job line into a CronJob with its next run. A change reads the crontab afresh, edits it as text
 * in memory and installs the whole result. The two paths meet in cron_line_id: the id given out
 * while listing must come out the same when the line is looked up for a change, so both count
 * every line of the crontab, comments and blanks included.
 */
#include "screens/cron.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/decode.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "core/time_text.h"
#include "embedded/screens/cron.sh.h"
#include "screens/cron_schedule.h"
#include "ssh/failure_text.h"

namespace qm {
namespace {

constexpr std::string_view kCronMarker = "__QUILLMERE_CRON_V1__";
constexpr std::size_t kCronListingCap = 4'194'304;
// read_crontab refuses a larger crontab, since installing a cut-off copy would drop the jobs past
// the cut.
constexpr std::size_t kCrontabCap = 4'194'304;
constexpr std::chrono::seconds kCrontabIdleTimeout{35};

// Words [from, to) joined with single spaces.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from,
                       std::size_t to) {
  // The bounds are not checked here, so callers first compare the word count: at least 6 for a
  // user line, 7 for a system line.
  return fmt::format("{}", fmt::join(words.begin() + from, words.begin() + to, " "));
}

// Whether a trimmed line (without a disabled marker) is a job line: not a comment, not an
// environment setting, not an "@reboot"-style entry.
bool is_job_body(std::string_view body) {
  if (body.empty() || body.starts_with('#') || body.starts_with('@')) return false;
  // An equals sign alone does not rule a line out. "PATH=/bin" has no blank and is dropped, while
  // "* * * * * A=1 run" is kept. "A = b" passes here and falls to the callers' word count.
  const bool has_blank = body.find_first_of(" \t") != std::string_view::npos;
  return body.find('=') == std::string_view::npos || has_blank;
}

// A short fingerprint of a line's text, so that a positional id names one line and not whatever
// comes to stand at its place. FNV-1a: a check for accidental change, not against an attacker.
std::string line_fingerprint(std::string_view line) {
  // The starting value and the multiplier are part of every positional id, so with other constants
  // the ids a page already holds would stop matching.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned, so that a byte above 0x7f is not sign-extended into the upper half of the hash.
  for (unsigned char c : line) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

// Both strings are moved into the job last, because the description and the next run are still
// read from the schedule. next_run stays unset when the schedule does not parse or no run falls
// within the search.
CronJob make_job(std::string schedule, std::string command, const CronClock& clock) {
  CronJob job;
  job.human_schedule = describe_cron_schedule(schedule);
  if (const auto parsed = parse_cron_schedule(schedule)) {
    if (const auto next = next_cron_run(*parsed, clock.now, clock.utc_offset)) {
      job.next_run = time_text(*next);
    }
  }
  job.schedule = std::move(schedule);
  job.command = std::move(command);
  return job;
}

// Every line gets a line feed, so a last line that came without one gains it. No lines give an
// empty text, which is what deleting the only line installs.
std::string install_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text.append(line).append("\n");
  return text;
}

// `crontab -l` as bytes; a user without a crontab has an empty one. Any other failure stops the
// change: reading it as empty would install a crontab without the user's other jobs.
Result<std::string> read_crontab(ServerCall& call) {
  const auto raw = TRY(exec_raw(call.session(), call.token(), "crontab -l", std::nullopt,
                                cap_past(kCrontabCap), kCrontabIdleTimeout));
  // Size comes before exit status, so an oversized crontab is refused even when the command
  // succeeded.
  if (raw.stdout_bytes.size() > kCrontabCap) return fail("The crontab is too large to edit here");
  // The raw bytes are returned, not decoded text, so that lines which are not valid UTF-8 can be
  // put back unchanged.
  if (raw.exit_status == 0) return raw.stdout_bytes;
  const auto output = decode_output(raw);
  const std::string lower = to_lower_ascii(output.stderr_text);
  if (lower.find("no crontab") != std::string::npos ||
      lower.find("no such file") != std::string::npos) {
    return std::string();
  }
  return fail(failure_text(output));
}

// The text replaces the whole crontab, so it must hold every line that is to stay.
Result<> install_crontab(ServerCall& call, std::string_view text) {
  const auto output =
      TRY(call.exec("crontab -", {.input = text, .idle_timeout = kCrontabIdleTimeout}));
  if (output.exit_status != 0) return fail(failure_text(output));
  return {};
}

}  // namespace

Json to_json(const CronJob& job) {
  Json json = Json::object();
  json["id"] = job.id;
  json["source"] = job.source;
  json["user"] = job.user;
  json["schedule"] = job.schedule;
  json["command"] = job.command;
  json["enabled"] = job.enabled;
  json["humanSchedule"] = job.human_schedule;
  // The key is present even without a next run, then as null.
  json["nextRun"] = job.next_run ? Json(*job.next_run) : Json(nullptr);
  json["editable"] = job.editable;
  return json;
}

CronJobInput decode_cron_job_input(const Json& value) {
  expect_object(value, "CronJobInput");
  CronJobInput input;
  if (const Json* id = optional_field(value, "id")) input.id = decode_string(*id);
  input.schedule = decode_string(required_field(value, "schedule"));
  input.command = decode_string(required_field(value, "command"));
  // Without this field the job stays at the default, false, and is saved as a disabled line.
  if (const Json* enabled = optional_field(value, "enabled")) input.enabled = decode_bool(*enabled);
  return input;
}

// The views point into the text, which must outlive them. "a\nb\n" gives "a" and "b", "\n" gives
// one blank line, and an empty text gives none.
std::vector<std::string_view> crontab_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_fields(text, '\n');
  if (!text.empty() && text.ends_with('\n')) lines.pop_back();
  if (text.empty()) lines.clear();
  return lines;
}

// An identity comment wins over the position, so a marked line keeps its id when it moves or its
// text changes. The index counts from zero. A comment whose id lacks the "user:" prefix is
// ignored, and the line falls back to position and fingerprint.
std::string cron_line_id(std::string_view line, std::size_t index) {
  if (const auto at = line.find(kCronIdentityComment); at != std::string_view::npos) {
    std::string id = trim(line.substr(at + kCronIdentityComment.size()));
    if (id.starts_with("user:")) return id;
  }
  return fmt::format("user:line:{}:{}", index, line_fingerprint(line));
}

std::vector<CronJob> read_user_crontab(std::string_view crontab, const std::string& user,
                                       const CronClock& clock) {
  std::vector<CronJob> jobs;
  const auto lines = crontab_lines(crontab);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string body = trim(lines[index]);
    // The marker starts with '#', so it has to come off before is_job_body, which would take a
    // disabled job for a comment.
    const bool enabled = !body.starts_with(kCronDisabledMarker);
    if (!enabled) body.erase(0, kCronDisabledMarker.size());
    if (!is_job_body(body)) continue;
    const auto words = split_words(body);
    // Five schedule fields and at least one word of command.
    if (words.size() < 6) continue;
    std::string command = join_words(words, 5, words.size());
    // The identity comment is kept out of the command shown, since saving appends it again.
    // Without one, find gives npos and the whole command stays.
    command = trim(std::string_view(command).substr(0, command.find(kCronIdentityComment)));
    CronJob job = make_job(join_words(words, 0, 5), std::move(command), clock);
    // Taken from the untouched line, disabled marker included, as the lookups for a change do.
    job.id = cron_line_id(lines[index], index);
    job.source = "User crontab";
    job.user = user;
    job.enabled = enabled;
    job.editable = true;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<CronJob> read_system_cron(std::string_view listing, const CronClock& clock) {
  std::vector<CronJob> jobs;
  const auto lines = split_lines(listing);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    // Only the first tab separates the path; later ones belong to the cron line.
    const auto tab = lines[index].find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string path(lines[index].substr(0, tab));
    const std::string body = trim(lines[index].substr(tab + 1));
    if (!is_job_body(body)) continue;
    const auto words = split_words(body);
    // System lines name a user between schedule and command: words 0 to 4, then 5, then 6 onwards.
    if (words.size() < 7) continue;
    CronJob job = make_job(join_words(words, 0, 5), join_words(words, 6, words.size()), clock);
    // The "system:" prefix makes check_cron_action refuse these jobs.
    job.id = fmt::format("system:{}:{}", path, index);
    job.source = path;
    job.user = std::string(words[5]);
    job.enabled = true;
    job.editable = false;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<CronJob> read_cron_listing(std::string_view output, const std::string& user,
                                       std::chrono::system_clock::time_point now) {
  // The crontab is everything after the user marker's line, whatever it holds.
  const std::string user_marker = fmt::format("{}user\n", kCronMarker);
  std::string_view head = output;
  std::string_view crontab;
  if (output.starts_with(user_marker)) {
    head = {};
    // Only the first marker line cuts, so the same text inside the crontab stays part of it.
    crontab = output.substr(user_marker.size());
  } else if (const auto at = output.find("\n" + user_marker); at != std::string_view::npos) {
    head = output.substr(0, at + 1);
    crontab = output.substr(at + 1 + user_marker.size());
  }
  const Sections sections = split_sections(head, kCronMarker);
  // Without a readable offset, next runs are computed in UTC.
  const CronClock clock{
      now, parse_utc_offset(section_text(sections, "offset")).value_or(std::chrono::seconds{0})};
  auto jobs = read_user_crontab(crontab, user, clock);
  for (auto& job : read_system_cron(section_text(sections, "system"), clock)) {
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Result<> check_cron_job_input(const CronJobInput& input) {
  if (split_words(input.schedule).size() != 5) {
    return fail("Cron schedules need exactly five fields");
  }
  if (!parse_cron_schedule(input.schedule)) return fail("That cron expression is not valid");
  const std::string command = trim(input.command);
  // The line break is looked for in the untrimmed command, so a trailing one is refused as well.
  // Inside a crontab it would start a second line.
  if (command.empty() || input.command.find_first_of("\r\n") != std::string::npos) {
    return fail("Enter a single-line cron command");
  }
  return {};
}

Result<std::string> save_job_in_crontab(std::string_view crontab, const CronJobInput& input,
                                        const std::string& new_id) {
  // An edited hand-written line keeps its positional id, now written into its identity comment.
  // "user:line:3:<hex>" therefore still finds the line although its text no longer fits the
  // fingerprint.
  const std::string id = input.id && input.id->starts_with("user:") ? *input.id : new_id;
  std::string line =
      fmt::format("{} {}{}{}", trim(input.schedule), trim(input.command), kCronIdentityComment, id);
  if (!input.enabled) line.insert(0, kCronDisabledMarker);

  const auto current = crontab_lines(crontab);
  std::vector<std::string> lines(current.begin(), current.end());
  if (!input.id) {
    lines.push_back(std::move(line));
    return install_text(lines);
  }
  bool matched = false;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    // The id is computed on the decoded line, while lines that do not match go back as their
    // original bytes.
    if (cron_line_id(decode_utf8_lossy(lines[index]), index) != *input.id) continue;
    // Copied, not moved: the loop goes on, and another line with the same identity comment is
    // replaced too.
    lines[index] = line;
    matched = true;
  }
  if (!matched) return fail(std::string(kCronJobGone));
  return install_text(lines);
}

Result<CronActionRequest> check_cron_action(const std::string& id, const std::string& action) {
  CronAction kind;
  if (action == "delete") {
    kind = CronAction::Delete;
  } else if (action == "enable") {
    kind = CronAction::Enable;
  } else if (action == "disable") {
    kind = CronAction::Disable;
  } else {
    return fail("Unsupported cron action");
  }
  // Only ids of the user's own crontab pass; system files are not changed from here.
  if (!id.starts_with("user:")) return fail("Unsupported cron action");
  return CronActionRequest{id, kind};
}

Result<std::string> apply_cron_action(std::string_view crontab, const CronActionRequest& request) {
  const auto current = crontab_lines(crontab);
  std::vector<std::string> lines;
  bool matched = false;
  for (std::size_t index = 0; index < current.size(); ++index) {
    if (cron_line_id(decode_utf8_lossy(current[index]), index) != request.id) {
      lines.emplace_back(current[index]);
      continue;
    }
    matched = true;
    if (request.action == CronAction::Delete) continue;
    std::string body = trim(current[index]);
    // The marker comes off before it may be added, so disabling twice leaves one marker and
    // enabling an enabled job adds none. On a line without an identity comment the fingerprint
    // covers the marker, so its id differs after a switch and the old one gives kCronJobGone.
    if (body.starts_with(kCronDisabledMarker)) body.erase(0, kCronDisabledMarker.size());
    if (request.action == CronAction::Disable) body.insert(0, kCronDisabledMarker);
    lines.push_back(std::move(body));
  }
  if (!matched) return fail(std::string(kCronJobGone));
  return install_text(lines);
}

Result<std::vector<CronJob>> get_cron_jobs(ServerCall& call) {
  const auto output = TRY(call.script(embedded::kCronScript, {}, kCronListingCap));
  // The current moment comes from this program's clock; the server supplies only its offset.
  return read_cron_listing(output, call.profile().username, std::chrono::system_clock::now());
}

Result<> save_cron_job(ServerCall& call, const CronJobInput& input) {
  const std::string crontab = TRY(read_crontab(call));
  // The fresh id goes unused when the input carries a "user:" id.
  const std::string updated = TRY(save_job_in_crontab(crontab, input, "user:" + new_uuid_v4()));
  return install_crontab(call, updated);
}

Result<> cron_action(ServerCall& call, const CronActionRequest& request) {
  const std::string crontab = TRY(read_crontab(call));
  // When the job is gone the error returns before anything is installed.
  return install_crontab(call, TRY(apply_cron_action(crontab, request)));
}

}  // namespace qm
