// Argument decoding and error conversion on arbitrary text: a command's JSON arguments decoded
// field by field as the command table does, and any error text turned into the page's error
// object. Decoding may refuse with its own error type; nothing else may escape or crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/decode.h"
#include "core/error_object.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qm::Json error = qm::to_error_object(text);
  if (!error.is_object() || !error.contains("kind")) __builtin_trap();
  static_cast<void>(qm::is_structured_error(text));
  static_cast<void>(qm::without_structured_prefixes(text));

  // The transports refuse deep nesting before parsing; keep to what they let through.
  int depth = 0;
  for (const char c : text) {
    depth += (c == '[' || c == '{') ? 1 : (c == ']' || c == '}') ? -1 : 0;
    if (depth > 128) return 0;
  }
  const qm::Json args = qm::Json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  try {
    qm::expect_object(args, "arguments");
    for (const char* key : {"serverId", "operationId", "path", "mode"}) {
      if (const qm::Json* value = qm::optional_field(args, key)) {
        static_cast<void>(qm::decode_string(*value));
      }
    }
    if (const qm::Json* value = qm::optional_field(args, "port")) {
      static_cast<void>(qm::decode_unsigned(*value, 65535, "u16"));
    }
    if (const qm::Json* value = qm::optional_field(args, "overwrite")) {
      static_cast<void>(qm::decode_bool(*value));
    }
    if (const qm::Json* value = qm::optional_field(args, "names")) {
      static_cast<void>(qm::decode_string_array(*value));
    }
    static_cast<void>(qm::describe_json(qm::required_field(args, "request")));
  } catch (const qm::DecodeError&) {
  }
  return 0;
}
