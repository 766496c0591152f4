// Random identifiers for profiles, saved commands and tunnels.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// A random UUID version 4, lower-case and hyphenated, from the system's secure random source.
std::string new_uuid_v4();

// `bytes` random bytes as lower-case hex, for secrets such as the browser-mode token.
std::string random_hex(std::size_t bytes);

// Whether `text` is a UUID: 32 hexadecimal digits, plain or hyphenated 8-4-4-4-12, any case.
bool is_uuid(std::string_view text);

}  // namespace qm
