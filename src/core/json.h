// JSON as the page sees it: results keep the member order the system defines.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace qm {

using Json = nlohmann::ordered_json;

// An optional member as the page reads it: the value, or null.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace qm
