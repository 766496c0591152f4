// The script-output kit and the parsers that need nothing beyond it (cron schedules, the SSH
// client address) on arbitrary output: they never fail, so they must never crash either.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/script_output.h"
#include "screens/cron_schedule.h"
#include "screens/firewall_ssh_access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qm::Sections sections = qm::split_sections(text, "__QUILLMERE_FUZZ_V1__");
  static_cast<void>(qm::section_text(sections, "one"));
  for (const std::string_view line : qm::split_lines(text)) {
    const auto fields = qm::split_fields(line);
    const auto words = qm::split_words(line);
    static_cast<void>(qm::join_words(words, 1));
    for (const auto field : fields) static_cast<void>(qm::parse_number<std::uint64_t>(field));
    static_cast<void>(qm::split_key_value(line));
    if (const auto schedule = qm::parse_cron_schedule(line)) {
      static_cast<void>(qm::next_cron_run(*schedule, std::chrono::sys_seconds{}));
    }
    static_cast<void>(qm::describe_cron_schedule(line));
    static_cast<void>(qm::parse_utc_offset(line));
    static_cast<void>(qm::parse_ssh_connection(line));
  }
  const qm::KeyValues values = qm::parse_key_values(text);
  static_cast<void>(qm::value_of(values, "kernel"));
  static_cast<void>(qm::truncate_output(std::string(text)));
  return 0;
}
