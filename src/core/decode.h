// Decoding command arguments from JSON, with the messages the page shows for bad calls.
//
// Record decoders throw DecodeError with a message such as
// "invalid type: integer `5`, expected a string"; the dispatcher turns it into the plain string
// "invalid args `draft` for command `save_server`: ..." before any command body runs.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"

namespace qm {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "integer `5`", "string \"x\"", "map", ... as used in "invalid type: {}, expected {}".
std::string describe_json(const Json& value);
[[noreturn]] void throw_invalid_type(const Json& value, std::string_view expected);

std::string decode_string(const Json& value);
bool decode_bool(const Json& value);
std::uint64_t decode_unsigned(const Json& value, std::uint64_t max, std::string_view type_name);
std::vector<std::string> decode_string_array(const Json& value);

// Members of a record object: required ones fail with "missing field `x`", optional ones treat
// null and absence alike.
const Json& required_field(const Json& object, std::string_view key);
const Json* optional_field(const Json& object, std::string_view key);
void expect_object(const Json& value, std::string_view type_name);
// An optional string member: none when absent or null.
std::optional<std::string> optional_string_field(const Json& object, std::string_view key);

}  // namespace qm
