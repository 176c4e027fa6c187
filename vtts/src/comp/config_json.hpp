#pragma once
// JSON form of the post chain configurations.
//
//   {"sample_rate": 24000,
//    "modules": [{"type": "Gain", "gain_db": -3},
//                {"type": "Compressor", "threshold_db": -18, "ratio": 3, "attack_ms": 5,
//                 "release_ms": 60, "lookahead_ms": 5, "detector": "Rms"},
//                {"type": "Limiter", "lookahead_ms": 3, "ceiling_db": -1, "release_ms": 100}]}
//
// Records are objects keyed by their field names, every field required; a
// stage carries its variant name under "type"; a detector is "Peak" or "Rms".
// The text is read by the engine's JSON reader (detail/json_reader.hpp), so
// messages read as those of config.json: a wrong kind of value names what was
// met and what was expected ("invalid type: floating point `24000.0`,
// expected u32"), an unknown key or "type" the accepted names; a repeated key
// is refused. Errors are InvalidData ending in the line and column of the
// offending value. Reading does not check() the values: building the chain
// does.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comp/chain.hpp"
#include "error.hpp"

namespace vtts::comp {

[[nodiscard]] Result<ChainConfig> parse_chain_config(std::string_view json);
// A JSON array of stages.
[[nodiscard]] Result<std::vector<ModuleConfig>> parse_module_configs(std::string_view json);

// Compact JSON that parses back to an equal value. A non-finite setting has no
// JSON form and is written as null (which does not parse back).
std::string to_json(const ChainConfig& config);
std::string to_json(std::span<const ModuleConfig> modules);

}  // namespace vtts::comp
