#pragma once
// Per-call speech options and the synthesizer's defaults they fall back to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comp/chain.hpp"
#include "error.hpp"

namespace vtts::synth {

// What one speech call may set; every field unset by default, and an unset
// field takes the synthesizer's default.
struct SpeechOptions {
  std::optional<std::string> voice;  // a registered voice's name
  // The post chain in processing order; set but empty means no post-processing.
  std::optional<std::vector<comp::ModuleConfig>> modules;
  std::optional<uint64_t> seed;
  // Chunk planning packs whole sentences up to this many tokens a chunk.
  std::optional<std::size_t> max_tokens;
  std::optional<float> temperature;  // the noise's variance, >= 0
  std::optional<float> cfg_coef;     // classifier-free guidance coefficient
};

// The synthesizer's defaults, and what resolve() returns.
struct Defaults {
  std::optional<std::string> voice;  // unset: the synthesizer's default voice
  std::vector<comp::ModuleConfig> modules;
  uint64_t seed = 0;
  std::size_t max_tokens = 0;
  float temperature = 0.0f;
  // Unset: no guidance. Never exactly 1.0 in a resolved record.
  std::optional<float> cfg_coef;

  bool operator==(const Defaults&) const = default;
};

// Each option over its default; lists are replaced whole, never merged. A
// coefficient of exactly 1.0 (set or defaulted) means no guidance.
// InvalidArgument for:
//   - a temperature that is not >= 0 (NaN included): "temperature must be >= 0, got -0.5";
//   - a guidance coefficient that is not finite: "cfg_coef must be a finite number, got NaN";
//   - a post chain that comp::check_modules refuses.
[[nodiscard]] Result<Defaults> resolve(const Defaults& defaults, const SpeechOptions& options);

}  // namespace vtts::synth
