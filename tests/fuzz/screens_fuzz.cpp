// The administration screens' parsers on arbitrary server output. The first byte picks the
// parser; the rest is the output, made valid UTF-8 first as the command runner does. Beyond not
// crashing, each result must turn into the JSON the page receives (a string cut inside a UTF-8
// sequence would make that throw), and the promises the parsers make hold: counts within their
// caps, figures within their ranges, ids well formed, untouched crontab lines kept byte for byte.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "screens/accounts.h"
#include "screens/authorized_keys.h"
#include "screens/compose.h"
#include "screens/containers.h"
#include "screens/cron.h"
#include "screens/disk.h"
#include "screens/firewall.h"
#include "screens/logs.h"
#include "screens/network.h"
#include "screens/overview.h"
#include "screens/packages.h"
#include "screens/processes.h"
#include "screens/security.h"
#include "screens/services.h"

namespace {

// Runs one administration screen parser per input and aborts when its result breaks a promise. The
// entry point at the end decodes the bytes once, then hands a view of that string to one check
// function chosen by the first byte. Each check parses the text, turns results into JSON and
// states its rules through this helper, so a broken rule stops the process just as an uncaught
// exception from the JSON dump does. The checks share no state, which lets a single input
// reproduce a failure alone.
void require(bool condition) {
  if (!condition) std::abort();
}

// What the page would receive: throws (and so fails the run) on text that is not UTF-8.
template <class Items>
void send_all(const Items& items) {
  for (const auto& item : items) static_cast<void>(qm::to_json(item).dump());
}

// NaN fails both comparisons, so a percentage computed as zero divided by zero is refused too.
bool is_percent(double value) {
  return value >= 0.0 && value <= 100.0;
}

// The parts of an input that feeds several listings, split at lines "@@".
std::vector<std::string_view> parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  // Stops one short of count, so the last part takes the whole remainder, including any further
  // separator lines.
  while (out.size() + 1 < count) {
    const auto at = text.find("\n@@\n");
    if (at == std::string_view::npos) break;
    // The part keeps its closing newline while the rest of the separator goes: "a\n@@\nb" gives
    // "a\n" and "b". A separator on the very first line is not recognised, since the search wants
    // a newline before it.
    out.push_back(text.substr(0, at + 1));
    text.remove_prefix(at + 4);
  }
  out.push_back(text);
  // Missing parts become empty views, so callers may index up to count - 1 whatever the input
  // holds.
  out.resize(count);
  return out;
}

void overview(std::string_view text) {
  const qm::Overview read = qm::read_overview("server", text, "now");
  static_cast<void>(read.cards.dump());
  const qm::Sections sections = qm::split_overview_sections(text);
  const qm::MemoryCard memory = qm::parse_memory(qm::section_text(sections, "memory"));
  require(memory.memory.used_bytes <= memory.memory.total_bytes);
  require(memory.swap.used_bytes <= memory.swap.total_bytes);
  require(is_percent(memory.memory.percent) && is_percent(memory.swap.percent));
  const qm::CpuCard cpu = qm::parse_cpu(qm::section_text(sections, "cpu"));
  require(cpu.cores >= 1 && is_percent(cpu.percent));
  // From here the parsers get the whole text rather than a section, so an input reaches them
  // without having to form a section first.
  require(qm::parse_storage(text, 3).size() <= 3);
  for (const auto& disk : qm::parse_storage(text)) require(disk.total_bytes > 0);
  for (const auto& interface : qm::parse_network(text)) require(!interface.name.empty());
}

void processes(std::string_view text) {
  const auto rows = qm::read_processes(text);
  send_all(rows);
}

void sockets(std::string_view text) {
  for (const auto& rows : {qm::read_ss_rows(text), qm::read_netstat_rows(text)}) {
    send_all(rows);
    for (const auto& row : rows) require(!row.protocol.empty() && !row.local_address.empty());
  }
}

void services(std::string_view text) {
  const auto rows = qm::read_service_rows(text);
  send_all(rows);
  // systemctl can print this bullet ahead of a unit's name; it must not end up in the name.
  for (const auto& row : rows) require(!row.name.empty() && !row.name.starts_with("●"));
  for (const auto& [unit, state] : qm::read_enablement(text)) {
    static_cast<void>(qm::Json(unit).dump() + qm::Json(state).dump());
  }
  for (const auto& [name, value] : qm::read_service_properties(text)) {
    require(!name.empty() && !value.empty());
    static_cast<void>(qm::Json(name).dump() + qm::Json(value).dump());
  }
}

void packages(std::string_view text) {
  const auto installed = qm::parse_installed(text);
  send_all(installed);
  // The transparent comparator allows lookups by string view without building a string.
  std::set<std::string, std::less<>> names;
  for (const auto& package : installed) {
    require(!package.name.empty());
    names.insert(package.name);
  }
  const auto upgrades = qm::parse_upgradable(text);
  for (const auto& [name, version] : upgrades) {
    require(!name.empty());
    static_cast<void>(qm::Json(name).dump() + qm::Json(version).dump());
  }
  // The same text serves as installed list and as search output, so the installed flag can be
  // compared with the set gathered above.
  for (const auto& hit : qm::parse_search(text, names)) {
    require(!hit.name.empty() && hit.installed == names.contains(hit.name));
    static_cast<void>(qm::to_json(hit).dump());
  }
}

// Lines of `after` that are not in `before`, in order; `before` must be a subsequence.
bool keeps_in_order(const std::vector<std::string_view>& before,
                    const std::vector<std::string_view>& after) {
  // Counts the lines of before matched so far. With before {a, c} and after {a, b, c} it goes 1,
  // 1, 2 and the answer is true; with {c, a} it stops at 1. Taking the earliest match is enough,
  // and a repeated line in before needs its own match in after.
  std::size_t at = 0;
  for (const auto line : after) {
    if (at < before.size() && before[at] == line) ++at;
  }
  return at == before.size();
}

void cron(std::string_view text) {
  // A fixed time instead of the real clock keeps a run repeatable from its input alone.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'766'000'000));
  const auto listing = qm::read_cron_listing(text, "user", now);
  send_all(listing);
  const auto jobs = qm::read_user_crontab(text, "user", {now, std::chrono::seconds(0)});
  send_all(jobs);
  const auto lines = qm::crontab_lines(text);
  for (const auto& job : jobs) {
    require(!job.id.empty() && !job.schedule.empty());
    if (!job.editable) continue;
    // Deleting one job keeps every other line as it was, in its order.
    const auto deleted = qm::apply_cron_action(text, {job.id, qm::CronAction::Delete});
    require(deleted.has_value());
    // These views point into the edited text, so that result has to stay alive while they are
    // compared.
    const auto left = qm::crontab_lines(*deleted);
    // The shorter list is the one searched for here, the reverse of the check for a new job below.
    // Only a drop in the count is required, not a drop of exactly one.
    require(left.size() < lines.size() && keeps_in_order(left, lines));
    // Disabling touches only the job's own lines.
    const auto disabled = qm::apply_cron_action(text, {job.id, qm::CronAction::Disable});
    require(disabled.has_value());
    const auto changed = qm::crontab_lines(*disabled);
    // Equal counts make the comparison by index below valid.
    require(changed.size() == lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (changed[i] != lines[i]) {
        // The id is worked out from the original line and its index, because the job was read from
        // the untouched text.
        require(qm::cron_line_id(qm::decode_utf8_lossy(lines[i]), i) == job.id);
      }
    }
    break;  // one job per input keeps the runs fast
  }
  // A new job adds its one line and keeps the rest.
  const qm::CronJobInput input{std::nullopt, "*/5 * * * *", "echo fuzz", true};
  // Refusing to save is an accepted outcome; only a crontab that was produced is checked.
  if (const auto saved = qm::save_job_in_crontab(text, input, "quillmere-fuzz-id")) {
    const auto after = qm::crontab_lines(*saved);
    require(after.size() == lines.size() + 1 && keeps_in_order(lines, after));
  }
}

void accounts(std::string_view text) {
  const auto listings = parts(text, 4);
  const qm::AccountSnapshot snapshot =
      qm::read_accounts(listings[0], listings[1], listings[2], listings[3]);
  static_cast<void>(qm::to_json(snapshot).dump());
  for (const auto& user : snapshot.users) require(!user.name.empty());
  for (const auto& group : snapshot.groups) require(!group.name.empty());
}

// Counts names, not slashes: "/var//log/" gives 2 and "/" gives 0.
std::uint32_t components(std::string_view path) {
  std::uint32_t count = 0;
  bool in_name = false;
  for (const char c : path) {
    if (c != '/' && !in_name) ++count;
    in_name = c != '/';
  }
  return count;
}

void disk(std::string_view text) {
  const qm::DiskExplorerSnapshot snapshot = qm::read_disk_snapshot(text);
  static_cast<void>(qm::to_json(snapshot).dump());
  require(snapshot.mounts.size() <= qm::kMaxDiskMounts);
  // Starting at 1 leaves lists of zero or one mount alone. Mounts must come fullest first, and
  // equal percentages may follow each other.
  for (std::size_t i = 1; i < snapshot.mounts.size(); ++i) {
    require(!(snapshot.mounts[i].usage.percent > snapshot.mounts[i - 1].usage.percent));
  }
  for (const auto& directory : qm::parse_directories(text)) {
    require(!directory.path.empty() && directory.depth == components(directory.path));
  }
}

void firewall(std::string_view text) {
  for (const std::string_view provider : {"ufw", "firewalld"}) {
    const qm::FirewallSnapshot snapshot = qm::read_firewall_status(provider, text);
    static_cast<void>(qm::to_json(snapshot).dump());
    for (const auto& rule : snapshot.rules) require(qm::trim(rule) == rule);
  }
}

void containers(std::uint8_t choice, std::string_view text) {
  static constexpr std::string_view kSections[] = {"containers", "images", "volumes", "networks"};
  // The caller passes the first byte divided by 14, so one byte sets parser, limit and section.
  // Byte 79 picks this parser (79 % 14 = 9) and passes 5, giving limit 6 and section "images". The
  // limit runs from 1 to 7, never zero.
  const std::size_t limit = choice % 7 + 1;
  const auto page =
      qm::read_docker_listing(text, "docker", std::string(kSections[choice % 4]), limit);
  if (!page) return;
  static_cast<void>(qm::to_json(*page).dump());
  const std::size_t count =
      page->containers.size() + page->images.size() + page->volumes.size() + page->networks.size();
  // More entries may be announced only when the page is full.
  require(count <= limit && (!page->has_more || count == limit));
  for (const auto& container : page->containers) require(!container.id.empty());
}

void compose(std::string_view text) {
  const auto projects = qm::read_compose_projects(text);
  send_all(projects);
  for (const auto& project : projects) {
    require(std::ranges::is_sorted(project.environment));
  }
}

void security(std::string_view text) {
  static_cast<void>(qm::to_json(qm::read_security_snapshot(text)).dump());
}

void authorized_keys(std::string_view text) {
  const auto listings = parts(text, 2);
  // The first part still ends in the newline left by the split, hence the trim.
  const auto keys = qm::parse_authorized_keys(listings[1], qm::trim(listings[0]));
  send_all(keys);
  require(keys.size() <= 1000);
  for (const auto& key : keys) {
    require(key.id.size() == 16 &&
            key.id.find_first_not_of("0123456789abcdef") == std::string::npos);
    // The id must be derivable from the key alone, so it is computed again and compared.
    require(key.id == qm::authorized_key_id(key.key));
  }
}

// journalctl --grep gets the text as a regular expression matching it literally: every special
// character escaped, and taking the escapes away gives the text back.
void logs(std::string_view text) {
  const std::string pattern = qm::literal_pattern(text);
  std::string back;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // A backslash at the very end would escape nothing, so it is refused before the index moves
      // on.
      require(i + 1 < pattern.size());
      ++i;
    } else {
      // Reached only for characters without a backslash before them, where a special one would act
      // as an operator.
      require(std::string_view("$()*+.?[]^{|}").find(pattern[i]) == std::string_view::npos);
    }
    back += pattern[i];
  }
  require(back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before it is read, and size - 1 would wrap around on empty input.
  if (size == 0) return 0;
  const std::string output =
      qm::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // The view borrows from the decoded string, which lives until the chosen check returns.
  const std::string_view text = output;
  switch (data[0] % 14) {
    case 0:
      overview(text);
      break;
    case 1:
      processes(text);
      break;
    case 2:
      sockets(text);
      break;
    case 3:
      services(text);
      break;
    case 4:
      packages(text);
      break;
    case 5:
      cron(text);
      break;
    case 6:
      accounts(text);
      break;
    case 7:
      disk(text);
      break;
    case 8:
      firewall(text);
      break;
    case 9:
      // The quotient is still free after the remainder chose the parser, so it varies the limit
      // and section without using up a byte of the text.
      containers(data[0] / 14, text);
      break;
    case 10:
      compose(text);
      break;
    case 11:
      security(text);
      break;
    case 12:
      authorized_keys(text);
      break;
    // Only remainder 13 lands here.
    default:
      logs(text);
      break;
  }
  return 0;
}
