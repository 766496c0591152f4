// Random identifiers for profiles, saved commands and tunnels.
#pragma once

#include <string>

namespace qm {

// A random UUID version 4, lower-case and hyphenated, from the system's secure random source.
std::string new_uuid_v4();

// `bytes` random bytes as lower-case hex, for secrets such as the browser-mode token.
std::string random_hex(std::size_t bytes);

}  // namespace qm
