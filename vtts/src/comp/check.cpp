/*
 * Validates post-chain stage settings and words each refusal. A rate-free pass (message_of) tests
 * every setting for finiteness, each lookahead against lookahead_ms_max and the gain's linear
 * factor for overflow. A second pass, given a sample rate, tests each compressor or limiter delay
 * line against delay_samples_max. check_modules with a rate runs the whole first pass before the
 * second, and both passes prefix the message with the stage's index.
 */
#include "comp/check.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "comp/chain.hpp"
#include "float_text.hpp"

namespace vtts::comp {

namespace {

struct Setting {
  std::string_view name;
  float value;
};

// Returns the message for the first non-finite setting in the listed order, or nothing if all of
// them are finite.
std::optional<std::string> finite_or_message(std::string_view stage,
                                             std::initializer_list<Setting> settings) {
  for (const Setting& s : settings) {
    if (!std::isfinite(s.value)) {
      return fmt::format("{} {} must be a finite number, got {}", stage, s.name,
                         float_text(s.value));
    }
  }
  return std::nullopt;
}

std::optional<std::string> lookahead_message(std::string_view stage, float ms) {
  // Only the upper bound is tested: a negative lookahead is left to the stage, which treats it as
  // no delay.
  if (ms > lookahead_ms_max) {
    return fmt::format("{} lookahead_ms is {}; a lookahead may be at most {} ms", stage,
                       float_text(ms), float_text(lookahead_ms_max));
  }
  return std::nullopt;
}

std::optional<std::string> message_of(const ModuleConfig& config) {
  if (const auto* c = std::get_if<CompressorConfig>(&config.config)) {
    if (auto m = finite_or_message("compressor", {{"threshold_db", c->threshold_db},
                                                  {"ratio", c->ratio},
                                                  {"attack_ms", c->attack_ms},
                                                  {"release_ms", c->release_ms},
                                                  {"lookahead_ms", c->lookahead_ms}})) {
      return m;
    }
    return lookahead_message("compressor", c->lookahead_ms);
  }
  if (const auto* c = std::get_if<LimiterConfig>(&config.config)) {
    if (auto m = finite_or_message("limiter", {{"lookahead_ms", c->lookahead_ms},
                                               {"ceiling_db", c->ceiling_db},
                                               {"release_ms", c->release_ms}})) {
      return m;
    }
    return lookahead_message("limiter", c->lookahead_ms);
  }
  // Neither of the first two alternatives matched, so the variant holds a GainConfig here.
  const auto& g = std::get<GainConfig>(config.config);
  if (auto m = finite_or_message("gain", {{"gain_db", g.gain_db}})) return m;
  // The same formula as the chain's gain factor; 800 dB would need 10^40, which is past the
  // largest float, so the result is infinity.
  if (!std::isfinite(std::pow(10.0f, 0.05f * g.gain_db))) {
    return fmt::format("gain gain_db is {}; its linear factor overflows, so the gain must be lower",
                       float_text(g.gain_db));
  }
  return std::nullopt;
}

std::optional<std::string> delay_message(const ModuleConfig& config, uint32_t sample_rate) {
  std::string_view stage;
  float ms;
  if (const auto* c = std::get_if<CompressorConfig>(&config.config)) {
    stage = "compressor";
    ms = c->lookahead_ms;
  } else if (const auto* l = std::get_if<LimiterConfig>(&config.config)) {
    stage = "limiter";
    ms = l->lookahead_ms;
  } else {
    return std::nullopt;
  }
  // The uncapped length is used so that an over-long delay is refused rather than silently capped;
  // 1000 ms at 4000000000 Hz gives 4000000000 samples against a limit of 262144.
  const std::size_t n = detail::lookahead_samples_uncapped(ms, static_cast<float>(sample_rate));
  if (n > delay_samples_max) return delay_too_long_message(stage, ms, sample_rate, n);
  return std::nullopt;
}

}  // namespace

std::string delay_too_long_message(std::string_view stage, float lookahead_ms, uint32_t sample_rate,
                               std::size_t samples) {
  return fmt::format("{} lookahead of {} ms at {} Hz needs {} delay samples; the limit is {}",
                     stage, float_text(lookahead_ms), sample_rate, samples, delay_samples_max);
}

Result<void> check(const ModuleConfig& config) {
  // The message has no stage-index prefix, unlike check_modules, and starts with the stage kind.
  if (auto m = message_of(config)) return std::unexpected(Error::invalid_argument(*m));
  return {};
}

Result<void> check_modules(std::span<const ModuleConfig> modules) {
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (auto m = message_of(modules[i])) {
      return std::unexpected(Error::invalid_argument(fmt::format("post chain stage {}: {}", i, *m)));
    }
  }
  return {};
}

Result<void> check_modules(std::span<const ModuleConfig> modules, uint32_t sample_rate) {
  // A non-finite setting in any stage is therefore reported before a delay problem in an earlier
  // stage.
  if (auto ok = check_modules(modules); !ok) return ok;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (auto m = delay_message(modules[i], sample_rate)) {
      return std::unexpected(Error::invalid_argument(fmt::format("post chain stage {}: {}", i, *m)));
    }
  }
  return {};
}

}  // namespace vtts::comp
