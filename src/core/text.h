// Small text helpers shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Removes leading and trailing Unicode white space (UTF-8).
std::string trim(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace qm
