#pragma once
// The JSON value type of component configs, declared without the parser.
#include <nlohmann/json_fwd.hpp>

namespace tokenizers::detail {
using Json = nlohmann::ordered_json;
}  // namespace tokenizers::detail
