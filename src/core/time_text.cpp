/*
 * Splits a time into whole seconds, which gmtime_r() turns into calendar fields, and a nanosecond
 * remainder, which becomes the fraction.
 */
#include "core/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace qm {

std::string time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto nanos_since_epoch = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  auto seconds = nanos_since_epoch / 1'000'000'000;
  auto nanos = nanos_since_epoch % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 can leave a negative remainder: -1 ns
  // becomes second -1 plus 999,999,999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Tries the coarsest unit first: 500,000,000 gives .500, while 1,500,000 is no whole millisecond
  // count and gives .001500.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

std::string now_text() {
  return time_text(std::chrono::system_clock::now());
}

}  // namespace qm
