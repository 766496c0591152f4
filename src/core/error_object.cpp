/*
 * Turns an error text into a JSON object whose "kind" tells the errors apart, using the prefix at
 * the start of the text. Prefixes followed by a JSON payload are tried first, then those followed
 * by a plain message, and what is left becomes kind "message". A payload that does not fit its
 * field list is not an error in itself: the text just falls through to the later steps. The two
 * text helpers work on the same set of prefixes, one detecting them at the start and the other
 * removing them throughout.
 */
#include "core/error_object.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/json.h"
#include "core/text.h"

namespace qm {
namespace {

enum class FieldType { String, Port, StringArray, Unsigned };

// The name serves both as the key looked up in an object payload and as the key written to the
// result.
struct Field {
  const char* name;
  FieldType type;
};

bool has_type(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::String:
      return value.is_string();
    case FieldType::Port:
      // Accepts 0 to 65535; -1 and 65536 fail.
      return value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535;
    case FieldType::Unsigned:
      return value.is_number_unsigned();
    case FieldType::StringArray:
      // An empty array passes.
      if (!value.is_array()) return false;
      for (const auto& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

// A payload is one JSON value: an object with every listed key (others ignored) or an array of
// the values in the listed order. Only white space may follow it.
template <std::size_t N>
std::optional<Json> parse_payload(std::string_view text, std::string_view kind,
                                  const std::array<Field, N>& fields) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  // Built afresh from the listed fields, so a "kind" inside the payload cannot replace the one set
  // here. With kConflictFields, {"paths":["a"],"count":1} and [["a"],1] give the same result.
  Json object = Json::object();
  object["kind"] = kind;
  for (std::size_t i = 0; i < N; ++i) {
    const Json* item = nullptr;
    if (value.is_object()) {
      auto found = value.find(fields[i].name);
      if (found == value.end()) return std::nullopt;
      item = &*found;
    } else if (value.is_array()) {
      // The exact size is required before indexing; a shorter array would be read past its end.
      if (value.size() != N) return std::nullopt;
      item = &value[i];
    } else {
      return std::nullopt;
    }
    if (!has_type(*item, fields[i].type)) return std::nullopt;
    object[fields[i].name] = *item;
  }
  return object;
}

// The order matters in these lists, because array payloads are matched by position.
constexpr std::array<Field, 5> kMismatchFields{{{"host", FieldType::String},
                                                {"port", FieldType::Port},
                                                {"keyType", FieldType::String},
                                                {"oldFingerprints", FieldType::StringArray},
                                                {"newFingerprint", FieldType::String}}};
constexpr std::array<Field, 4> kUnknownFields{{{"host", FieldType::String},
                                               {"port", FieldType::Port},
                                               {"keyType", FieldType::String},
                                               {"fingerprint", FieldType::String}}};
constexpr std::array<Field, 2> kConflictFields{
    {{"paths", FieldType::StringArray}, {"count", FieldType::Unsigned}}};

Json message_object(std::string_view kind, std::string_view message) {
  Json object = Json::object();
  object["kind"] = kind;
  object["message"] = message;
  return object;
}

}  // namespace

// Only the very start counts: a prefix after a leading space or further inside the text does not
// make it structured.
bool is_structured_error(std::string_view text) {
  return std::ranges::any_of(kStructuredErrorPrefixes,
                             [&](std::string_view prefix) { return text.starts_with(prefix); });
}

std::string without_structured_prefixes(std::string_view text) {
  // One pass: whatever has been kept never holds a prefix, so a new one can only end at the
  // character just added; it is taken back out at once.
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    kept += c;
    for (auto prefix : kStructuredErrorPrefixes) {
      // Testing after each character also catches a prefix formed by a removal. If "AB:" were a
      // prefix, "AAB:B:x" would shrink to "A" after the first removal, grow back to "AB:", be cut
      // again and end as "x".
      if (kept.ends_with(prefix)) {
        kept.resize(kept.size() - prefix.size());
        break;
      }
    }
  }
  return kept;
}

Json to_error_object(std::string_view text) {
  struct PayloadKind {
    std::string_view prefix;
    std::string_view kind;
    // A plain function pointer gives the three parsers one type, although each field list has its
    // own length.
    std::optional<Json> (*parse)(std::string_view, std::string_view);
  };
  static constexpr std::array<PayloadKind, 3> kPayloadKinds{{
      {kHostKeyMismatchPrefix, "hostKeyMismatch",
       [](std::string_view rest, std::string_view kind) {
         return parse_payload(rest, kind, kMismatchFields);
       }},
      {kHostKeyUnknownPrefix, "hostKeyUnknown",
       [](std::string_view rest, std::string_view kind) {
         return parse_payload(rest, kind, kUnknownFields);
       }},
      {kUploadConflictPrefix, "uploadConflict",
       [](std::string_view rest, std::string_view kind) {
         return parse_payload(rest, kind, kConflictFields);
       }},
  }};
  for (const auto& payload : kPayloadKinds) {
    if (text.starts_with(payload.prefix)) {
      // On a payload that does not fit, the loop goes on, and the text normally ends as a
      // "message" with its prefix still in place.
      if (auto object = payload.parse(text.substr(payload.prefix.size()), payload.kind)) {
        return *object;
      }
    }
  }

  struct MessageKind {
    std::string_view prefix;
    std::string_view kind;
  };
  static constexpr std::array<MessageKind, 3> kMessageKinds{{
      {kMasterPasswordSetupRequiredPrefix, "masterPasswordSetupRequired"},
      {kMasterPasswordRequiredPrefix, "masterPasswordRequired"},
      {kMasterPasswordInvalidPrefix, "masterPasswordInvalid"},
  }};
  // The first match wins, so a prefix that begins another one has to be listed after it.
  for (const auto& message : kMessageKinds) {
    if (text.starts_with(message.prefix)) {
      return message_object(message.kind, trim(text.substr(message.prefix.size())));
    }
  }
  // The text is kept whole here, without trimming.
  return message_object("message", text);
}

}  // namespace qm
