/*
 * Merges one speech call's options over the synthesizer's defaults and checks the merged values,
 * returning the first InvalidArgument it finds. Checks run in a fixed order: temperature, then
 * guidance coefficient, then post chain.
 */
#include "synth/options.hpp"

#include <fmt/format.h>

#include <cmath>

#include "comp/check.hpp"
#include "float_text.hpp"

namespace vtts::synth {

Result<Defaults> resolve(const Defaults& defaults, const SpeechOptions& options) {
  const float temperature = options.temperature.value_or(defaults.temperature);
  // The negated >= also refuses NaN, since every comparison with NaN is false; -0.0 and +infinity
  // pass.
  if (!(temperature >= 0.0f)) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("temperature must be >= 0, got {}", float_text(temperature))));
  }

  std::optional<float> cfg_coef = options.cfg_coef ? options.cfg_coef : defaults.cfg_coef;
  // A coefficient of exactly 1.0 is cleared before the finiteness check, so a resolved record
  // never holds 1.0.
  if (cfg_coef && *cfg_coef == 1.0f) cfg_coef.reset();
  // A non-finite coefficient would only turn every latent, and so the audio, into NaN.
  if (cfg_coef && !std::isfinite(*cfg_coef)) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("cfg_coef must be a finite number, got {}", float_text(*cfg_coef))));
  }

  // The chain is checked whichever side it came from, so a bad default chain fails every call that
  // does not set its own.
  const std::vector<comp::ModuleConfig>& modules = options.modules ? *options.modules : defaults.modules;
  if (auto ok = comp::check_modules(modules); !ok) return std::unexpected(ok.error());

  return Defaults{
      .voice = options.voice ? options.voice : defaults.voice,
      .modules = modules,
      .seed = options.seed.value_or(defaults.seed),
      .max_tokens = options.max_tokens.value_or(defaults.max_tokens),
      .temperature = temperature,
      .cfg_coef = cfg_coef,
  };
}

}  // namespace vtts::synth
