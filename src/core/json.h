// JSON as the page sees it: results keep the member order the system defines.
//
// Records declare `Json to_json(const Record&)` beside their definition; a header that only
// declares them includes core/json_fwd.h, so that its users need not parse all of nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "core/json_fwd.h"

namespace qm {

// An optional member as the page reads it: the value, or null.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A list of records as a JSON array, each through its own to_json.
template <class Record>
Json to_json_array(const std::vector<Record>& records) {
  Json array = Json::array();
  for (const auto& record : records) array.push_back(to_json(record));
  return array;
}

}  // namespace qm
