// The name of the JSON type without its definition, for headers that only declare to_json.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qm {

using Json = nlohmann::ordered_json;

}  // namespace qm
