#pragma once

#include <nlohmann/json.hpp>

namespace kivaro {

// The one JSON type: key order of request bodies and of the sing-box document must survive.
using Json = nlohmann::ordered_json;

}  // namespace kivaro
