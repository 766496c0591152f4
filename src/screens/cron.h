// The cron screen: the login user's crontab and the server's system cron files, each job with a
// plain-language schedule and its next run in the server's own time, and the changes to the
// user's crontab — add, edit, enable, disable, delete. Everything runs as the login user.
//
//   d.add(server_command("get_cron_jobs", state, get_cron_jobs));  // app/command_table.cpp
//
// The crontab is changed by reading it (`crontab -l`), rewriting it here and installing the
// result (`crontab -`). Only the lines a change is about are rewritten: every other line —
// comments, environment settings, @reboot entries, blank lines — goes back byte for byte. Jobs
// this program writes end in an identity comment (" # quillmere:user:<uuid>") so they can be
// found again wherever they move. A hand-written line is known by its position and a fingerprint
// of its text ("user:line:3:<hex>"): when the crontab changed meanwhile and the line at that
// position is another one, the change is refused rather than made to the wrong job.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "ssh/server_call.h"

namespace qm {

inline constexpr std::string_view kCronIdentityComment = " # quillmere:";
inline constexpr std::string_view kCronDisabledMarker = "# QUILLMERE_DISABLED ";
inline constexpr std::string_view kCronJobGone = "That cron job no longer exists";

struct CronJob {
  std::string id;
  std::string source;  // "User crontab", or the system file's path
  std::string user;
  std::string schedule;
  std::string command;
  bool enabled = true;
  std::string human_schedule;
  std::optional<std::string> next_run;  // time text
  bool editable = false;

  bool operator==(const CronJob&) const = default;
};
Json to_json(const CronJob& job);

struct CronJobInput {
  std::optional<std::string> id;  // none for a new job
  std::string schedule;
  std::string command;
  bool enabled = false;
};
[[nodiscard]] CronJobInput decode_cron_job_input(const Json& value);

// --- Reading ---------------------------------------------------------------------------------

// The lines of a crontab as `crontab -l` printed them, nothing dropped or changed: only a line
// feed ends a line, and a final one does not open an empty line.
[[nodiscard]] std::vector<std::string_view> crontab_lines(std::string_view text);

// The identity of the user-crontab line at `index`.
[[nodiscard]] std::string cron_line_id(std::string_view line, std::size_t index);

// Where and when the jobs' next runs are computed.
struct CronClock {
  std::chrono::system_clock::time_point now;
  std::chrono::seconds utc_offset{0};  // of the server's wall clock
};
[[nodiscard]] std::vector<CronJob> read_user_crontab(std::string_view crontab,
                                                     const std::string& user,
                                                     const CronClock& clock);
// "path<TAB>line" lines of the system cron files.
[[nodiscard]] std::vector<CronJob> read_system_cron(std::string_view listing,
                                                    const CronClock& clock);
// The whole output of cron.sh: user jobs first, then system jobs.
[[nodiscard]] std::vector<CronJob> read_cron_listing(std::string_view output,
                                                     const std::string& user,
                                                     std::chrono::system_clock::time_point now);

// --- Changing the crontab ----------------------------------------------------------------------

[[nodiscard]] Result<> check_cron_job_input(const CronJobInput& input);
// The crontab with the job saved: `new_id` is used unless the input carries a "user:" id.
[[nodiscard]] Result<std::string> save_job_in_crontab(std::string_view crontab,
                                                      const CronJobInput& input,
                                                      const std::string& new_id);

enum class CronAction { Delete, Enable, Disable };
struct CronActionRequest {
  std::string id;
  CronAction action;
};
[[nodiscard]] Result<CronActionRequest> check_cron_action(const std::string& id,
                                                          const std::string& action);
[[nodiscard]] Result<std::string> apply_cron_action(std::string_view crontab,
                                                    const CronActionRequest& request);

// --- The commands ----------------------------------------------------------------------------

[[nodiscard]] Result<std::vector<CronJob>> get_cron_jobs(ServerCall& call);
[[nodiscard]] Result<> save_cron_job(ServerCall& call, const CronJobInput& input);
[[nodiscard]] Result<> cron_action(ServerCall& call, const CronActionRequest& request);

}  // namespace qm
