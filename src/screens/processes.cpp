/*
 * Lists the server's processes a page at a time and sends them signals. The command from
 * processes_command_line picks one of two ps forms on the server, prints a word naming the form,
 * and cuts the page there, so little text travels. read_processes uses that first word to choose
 * between fixed positions and columns looked up in a header. Signals are tried as the login user
 * first and repeated as root when permission was refused.
 */
#include "screens/processes.h"

#include <fmt/format.h>

#include <optional>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "ssh/failure_text.h"

namespace qm {
namespace {

// This must equal the word the second branch of the command line prints, or the output would be
// read by fixed positions.
constexpr std::string_view kAuxForm = "quillmere-aux";

// A column the header lacks, a row too short to reach it and a value that is not a number give 0,
// so one bad figure does not lose the process.
double percent_at(const std::vector<std::string_view>& tokens, std::optional<std::size_t> at) {
  if (!at || *at >= tokens.size()) return 0.0;
  return parse_number<double>(tokens[*at]).value_or(0.0);
}

std::uint64_t rss_at(const std::vector<std::string_view>& tokens, std::optional<std::size_t> at) {
  if (!at || *at >= tokens.size()) return 0;
  return kib_to_bytes(parse_number<std::uint64_t>(tokens[*at]).value_or(0));
}

// "pid user %cpu %mem rss etimes args…", as `ps -eo` prints them without a header.
std::optional<ProcessInfo> fixed_column_row(std::string_view line) {
  const auto tokens = split_words(line);
  // Six fixed columns and at least one word of command are needed. In "812 root 1.5 0.3 2048 3600
  // nginx -g", 2048 KiB becomes 2097152 bytes, 3600 is the runtime in seconds and the command
  // starts at word 6.
  if (tokens.size() < 7) return std::nullopt;
  const auto pid = parse_number<std::uint32_t>(tokens[0]);
  if (!pid) return std::nullopt;
  ProcessInfo process;
  process.pid = *pid;
  process.user = tokens[1];
  process.cpu_percent = percent_at(tokens, 2);
  process.memory_percent = percent_at(tokens, 3);
  process.rss_bytes = rss_at(tokens, 4);
  process.runtime_seconds = parse_number<std::uint64_t>(tokens[5]).value_or(0);
  process.command = join_words(tokens, 6);
  return process;
}

// Where `ps aux` put each column we read, by the header's names (any letter case).
struct AuxColumns {
  std::optional<std::size_t> pid, user, cpu, memory, rss, command;
  std::size_t last = 0;

  explicit AuxColumns(std::string_view header) {
    const auto names = split_words(header);
    // Returns the first column whose lower-cased name is one of the wanted spellings, or nothing
    // when the header has none of them.
    auto find = [&](std::initializer_list<std::string_view> wanted) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = to_lower_ascii(names[i]);
        for (auto candidate : wanted) {
          if (name == candidate) return i;
        }
      }
      return std::nullopt;
    };
    pid = find({"pid"});
    user = find({"user"});
    cpu = find({"%cpu", "cpu"});
    memory = find({"%mem", "mem"});
    rss = find({"rss"});
    command = find({"command", "cmd"});
    // An empty header gives 0 here, as subtracting 1 from an unsigned 0 would wrap.
    last = names.empty() ? 0 : names.size() - 1;
  }

  std::optional<ProcessInfo> row(std::string_view line) const {
    const auto tokens = split_words(line);
    // pid and user are dereferenced without a test, so the caller must have made sure that the
    // header has both, as read_processes does.
    if (tokens.size() <= *pid || *user >= tokens.size()) return std::nullopt;
    const auto parsed_pid = parse_number<std::uint32_t>(tokens[*pid]);
    if (!parsed_pid) return std::nullopt;
    ProcessInfo process;
    process.pid = *parsed_pid;
    process.user = tokens[*user];
    process.cpu_percent = percent_at(tokens, cpu);
    process.memory_percent = percent_at(tokens, memory);
    process.rss_bytes = rss_at(tokens, rss);
    // BusyBox's header may lack a command column: the command then starts where its last
    // column does.
    process.command = join_words(tokens, command.value_or(last));
    return process;
  }
};

}  // namespace

Json to_json(const ProcessInfo& process) {
  Json json = Json::object();
  json["pid"] = process.pid;
  json["user"] = process.user;
  json["cpuPercent"] = process.cpu_percent;
  json["memoryPercent"] = process.memory_percent;
  json["rssBytes"] = process.rss_bytes;
  json["runtimeSeconds"] = process.runtime_seconds;
  json["command"] = process.command;
  return json;
}

std::string processes_command_line(const PageWindow& window) {
  // `ps aux` prints its header first: `1p` keeps it, and the rows start one line later.
  return fmt::format(
      "if ps -eo pid=,user:32=,%cpu=,%mem=,rss=,etimes=,args= --sort=-%cpu >/dev/null 2>&1; then "
      "printf 'quillmere-eo\\n'; ps -eo pid=,user:32=,%cpu=,%mem=,rss=,etimes=,args= --sort=-%cpu "
      "| "
      "sed -n '{},{}p'; else printf 'quillmere-aux\\n'; ps aux | sed -n '1p;{},{}p'; fi",
      window.first_line(), window.last_line(), window.first_line(1), window.last_line(1));
}

std::vector<ProcessInfo> read_processes(std::string_view output) {
  const auto lines = split_lines(output);
  std::vector<ProcessInfo> rows;
  if (lines.empty()) return rows;
  // The first line names the form. Any other word than the "aux" one is taken as the fixed-column
  // form.
  if (lines[0] == kAuxForm) {
    if (lines.size() < 2) return rows;
    const AuxColumns columns(lines[1]);
    // Without these two columns no row can be identified, so the list stays empty; row() also
    // depends on this test.
    if (!columns.pid || !columns.user) return rows;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (auto row = columns.row(lines[i])) rows.push_back(std::move(*row));
    }
    return rows;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto row = fixed_column_row(lines[i])) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<Page<ProcessInfo>> get_processes(ServerCall& call, std::uint64_t offset,
                                        std::uint64_t limit) {
  // One window serves both the command and the page, so the rows cut on the server match the page
  // they are labelled as.
  const PageWindow window = page_window(offset, limit);
  const auto output = TRY(call.run_checked(processes_command_line(window)));
  return make_page(read_processes(output.stdout_text), window);
}

Result<> check_signal(std::uint32_t pid, bool /*force*/) {
  // To kill, 0 is not a process but the whole process group of the sender, so it is refused before
  // anything is sent.
  if (pid == 0) return fail("Refusing to signal PID 0");
  return {};
}

Result<> signal_process(ServerCall& call, std::uint32_t pid, bool force) {
  // TERM lets a process clean up before it ends, while KILL cannot be caught or ignored. The pid
  // is unsigned, so the line never holds a negative number, which kill would read as a process
  // group.
  const std::string line = fmt::format("kill -{} {}", force ? "KILL" : "TERM", pid);
  const auto output = TRY(call.run(line));
  if (output.exit_status == 0) return {};
  // Another user's process: the server said no for lack of rights, so ask again as root. A
  // process that is gone is reported as it is; sudo would not find it either.
  if (!is_permission_error(output)) return fail(failure_text(output));
  // The same line is repeated, and a failure of this second attempt is what the caller gets.
  TRY(call.privileged(line));
  return {};
}

}  // namespace qm
