// The ~/.ssh/config reader on arbitrary text: it must not crash and every entry it returns
// names one concrete host alias (no wildcard, no leading "!", which only negates there). Every
// Include line includes the same text again, so a file that names itself stays bounded. Every
// hop of a ProxyJump value names a host without white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/ssh_local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qm::IncludeReader itself = [&](std::string_view) {
    return std::vector<std::string>{std::string(text)};
  };
  for (const auto& entry : qm::parse_ssh_config(text, "/home/fuzz", itself)) {
    if (entry.alias.empty() || entry.alias.find_first_of("*?") != std::string::npos ||
        entry.alias.starts_with('!'))
      std::abort();
  }
  for (const auto& hop : qm::parse_proxy_jump(text)) {
    if (hop.host.empty() || hop.host.find_first_of(" \t\n") != std::string::npos) std::abort();
  }
  return 0;
}
