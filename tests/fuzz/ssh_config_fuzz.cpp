// The ~/.ssh/config reader on arbitrary text: it must not crash and every entry it returns
// names one concrete host alias (no wildcard, no leading "!", which only negates there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/ssh_local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : qm::parse_ssh_config(text, "/home/fuzz")) {
    if (entry.alias.empty() || entry.alias.find_first_of("*?") != std::string::npos ||
        entry.alias.starts_with('!'))
      std::abort();
  }
  return 0;
}
