// Time text: UTC in RFC 3339 form with 3, 6 or 9 fractional digits (the shortest that holds the
// value exactly, none when zero) and the offset written +00:00.
#pragma once

#include <chrono>
#include <string>

namespace qm {

std::string time_text(std::chrono::system_clock::time_point when);
std::string now_text();

}  // namespace qm
