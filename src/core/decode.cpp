/*
 * Tests the type of a JSON value before reading it, so a mismatch surfaces as a DecodeError with a
 * readable message instead of the JSON library's own exception. Type mismatches end in
 * throw_invalid_type, which words the offending value through describe_json. The field lookups
 * only find a member; its type is checked by the decoder it is then given to.
 */
#include "core/decode.h"

#include <fmt/format.h>

#include "core/json.h"

namespace qm {

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // dump() adds the quotes and escapes, so a line break inside the string cannot split the
      // message.
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void throw_invalid_type(const Json& value, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", describe_json(value), expected));
}

std::string decode_string(const Json& value) {
  if (!value.is_string()) throw_invalid_type(value, "a string");
  return value.get<std::string>();
}

bool decode_bool(const Json& value) {
  if (!value.is_boolean()) throw_invalid_type(value, "a boolean");
  return value.get<bool>();
}

// With max 65535 and "u16", -1 and 70000 fail as "invalid value", while 1.5 fails as "invalid
// type".
std::uint64_t decode_unsigned(const Json& value, std::uint64_t max, std::string_view type_name) {
  // The library counts unsigned numbers as integers too, hence the second test; its parser stores
  // a whole number as signed only when it is negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    throw DecodeError(
        fmt::format("invalid value: {}, expected {}", describe_json(value), type_name));
  }
  if (!value.is_number_unsigned()) throw_invalid_type(value, type_name);
  const auto number = value.get<std::uint64_t>();
  if (number > max) {
    throw DecodeError(
        fmt::format("invalid value: {}, expected {}", describe_json(value), type_name));
  }
  return number;
}

std::vector<std::string> decode_string_array(const Json& value) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  // The first item that is not a string ends the decode, and the message describes that item
  // alone.
  for (const auto& item : value) items.push_back(decode_string(item));
  return items;
}

void expect_object(const Json& value, std::string_view type_name) {
  if (!value.is_object()) throw_invalid_type(value, fmt::format("struct {}", type_name));
}

// Null counts as present here, so the decoder that follows reports it. The reference points into
// `object` and lasts no longer than it.
const Json& required_field(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) throw DecodeError(fmt::format("missing field `{}`", key));
  return *found;
}

const Json* optional_field(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<std::string> optional_string_field(const Json& object, std::string_view key) {
  const Json* value = optional_field(object, key);
  if (!value) return std::nullopt;
  return decode_string(*value);
}

}  // namespace qm
