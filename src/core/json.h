// JSON as the page sees it: results keep the member order the system defines.
#pragma once

#include <nlohmann/json.hpp>

namespace qm {
using Json = nlohmann::ordered_json;
}
