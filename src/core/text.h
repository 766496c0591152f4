// Small text helpers shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Removes leading and trailing Unicode white space (UTF-8).
std::string trim(std::string_view text);

}  // namespace qm
