// The known_hosts reader and editor on arbitrary files. Input: a name line, another name line,
// then the file. Beyond not crashing: after the name is taken out, no plain line trusts a key
// for it any more, and every other name's verdict and recorded keys are what they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ssh/known_hosts.h"

namespace {

std::string_view next_line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view name = next_line(input);
  const std::string_view other = next_line(input);
  const std::string_view text = input;
  // A key blob that some line may well hold: the first one the file names for `name`.
  const auto entries = qm::known_host_entries(text, name);
  const std::string key = entries.empty() ? std::string("k") : entries.front().key_blob;
  const auto before = qm::check_known_hosts(text, name, key);
  const auto other_before = qm::check_known_hosts(text, other, key);
  if (!qm::is_plain_host_name(name)) return 0;

  const std::string edited = qm::remove_known_host(text, name);
  if (!qm::check_known_hosts(edited, name, key).recorded_keys.empty()) std::abort();
  if (before.verdict == qm::KnownHostVerdict::Revoked &&
      qm::check_known_hosts(edited, name, key).verdict != qm::KnownHostVerdict::Revoked) {
    std::abort();
  }
  if (lowered(other) != lowered(name)) {
    const auto other_after = qm::check_known_hosts(edited, other, key);
    if (other_after.verdict != other_before.verdict ||
        other_after.recorded_keys != other_before.recorded_keys) {
      std::abort();
    }
  }
  // Taking out a name that is no longer there changes nothing.
  if (qm::remove_known_host(edited, name) != edited) std::abort();
  return 0;
}
