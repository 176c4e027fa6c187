/*
 * Builds and runs the post-processing chain: check_modules validates each ModuleConfig, which is
 * then turned into a Module that holds a compressor, a limiter or a gain in one variant, and a
 * Chain owns these modules in order. Processing, reset and latency on the chain go to each module
 * in list order, and each module dispatches on its held alternative with std::visit.
 */
#include "comp/chain.hpp"

#include <cmath>

#include "base/numeric.hpp"
#include "comp/check.hpp"

namespace vtts::comp {

namespace {

// Decibels to linear amplitude, 10^(dB/20): -6 dB gives about 0.501 and +20 dB gives 10.
float gain_factor(float gain_db) { return std::pow(10.0f, 0.05f * gain_db); }

// Merges several lambdas into one callable, so std::visit picks the overload that matches the held
// alternative.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Aggregate deduction (C++20) is not implemented by every compiler we build with (clang 16).
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Module ModuleConfig::build(uint32_t sample_rate) const {
  return std::visit(
      Overloaded{
          [&](const CompressorConfig& c) { return Module(Compressor::from_config(sample_rate, c)); },
          [&](const LimiterConfig& c) { return Module(Limiter::from_config(sample_rate, c)); },
          [&](const GainConfig& c) { return Module(Gain{gain_factor(c.gain_db)}); },
      },
      config);
}

// The AudioModule& overload serves both the compressor and the limiter alternatives; the gain is
// applied inline because it has no state.
void Module::process(std::span<float> samples) {
  std::visit(Overloaded{
                 [&](AudioModule& m) { m.process(samples); },
                 [&](Gain& g) {
                   for (float& s : samples) s *= g.factor;
                 },
             },
             stage_);
}

// A gain carries nothing between blocks, so its reset does nothing.
void Module::reset() {
  std::visit(Overloaded{[](AudioModule& m) { m.reset(); }, [](Gain&) {}}, stage_);
}

std::size_t Module::latency() const {
  return std::visit(Overloaded{[](const AudioModule& m) { return m.latency(); },
                               [](const Gain&) { return std::size_t{0}; }},
                    stage_);
}

Result<Chain> Chain::from_config(const ChainConfig& config) {
  return from_modules(config.sample_rate, config.modules);
}

Result<Chain> Chain::from_modules(uint32_t sample_rate, std::span<const ModuleConfig> modules) {
  // The whole list is checked against the sample rate before any stage is built, so a refusal
  // never leaves a partly built chain.
  if (auto ok = check_modules(modules, sample_rate); !ok) return std::unexpected(ok.error());
  std::vector<Module> built;
  built.reserve(modules.size());
  for (const ModuleConfig& m : modules) built.push_back(m.build(sample_rate));
  return Chain(std::move(built), sample_rate);
}

Result<Chain> Chain::gain_compressor_limiter(uint32_t sample_rate, float gain_db) {
  if (auto ok = check(ModuleConfig(GainConfig{gain_db})); !ok) return std::unexpected(ok.error());
  const float sr = static_cast<float>(sample_rate);
  // The 3 ms lookahead in samples, rounded: 24000 * 0.003 = 72 at 24 kHz, which is also the
  // chain's whole latency because the gain adds none.
  const auto n = base::saturating_cast<std::size_t>(std::round(sr * 0.003f));
  // Only very high rates reach this: 2^18 / 0.003 puts the cut near 87.4 MHz.
  if (n > delay_samples_max) {
    return std::unexpected(Error::invalid_argument(
        delay_too_long_message("limiter", 3.0f, sample_rate, n)));
  }
  std::vector<Module> built;
  built.reserve(2);
  built.emplace_back(Gain{gain_factor(gain_db)});
  // -1 dB as a linear amplitude; release of 100 ms.
  built.emplace_back(Limiter(n, 0.8912509f, std::exp(-1.0f / (sr * 0.1f))));
  return Chain(std::move(built), sample_rate);
}

void Chain::process(std::span<float> samples) {
  // Each stage finishes the whole block before the next stage runs.
  for (Module& m : modules_) m.process(samples);
}

void Chain::reset() {
  for (Module& m : modules_) m.reset();
}

std::size_t Chain::latency() const {
  std::size_t total = 0;
  for (const Module& m : modules_) total += m.latency();
  return total;
}

}  // namespace vtts::comp
