#pragma once
// The audio post-processing chain: an ordered list of stages (compressor,
// limiter, gain) applied in place to mono f32 PCM, built for one generation
// from a list of stage configurations.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "comp/audio_module.hpp"
#include "comp/compressor.hpp"
#include "comp/gain.hpp"
#include "comp/limiter.hpp"
#include "error.hpp"

namespace vtts::comp {

class Module;

// One stage's configuration: a compressor, a limiter or a gain.
struct ModuleConfig {
  using Value = std::variant<CompressorConfig, LimiterConfig, GainConfig>;
  Value config;

  ModuleConfig(CompressorConfig c) : config(c) {}  // NOLINT: implicit, {CompressorConfig{...}} reads well
  ModuleConfig(LimiterConfig c) : config(c) {}     // NOLINT
  ModuleConfig(GainConfig c) : config(c) {}        // NOLINT

  // The stage for `sample_rate`. The configuration is expected to pass check().
  Module build(uint32_t sample_rate) const;

  bool operator==(const ModuleConfig&) const = default;
};

struct ChainConfig {
  std::vector<ModuleConfig> modules;  // in processing order; may be empty
  uint32_t sample_rate = 0;

  bool operator==(const ChainConfig&) const = default;
};

// The gain stage: every sample times `factor`.
struct Gain {
  float factor = 1.0f;
};

// One built stage.
class Module final : public AudioModule {
 public:
  using Stage = std::variant<Compressor, Limiter, Gain>;

  explicit Module(Stage stage) : stage_(std::move(stage)) {}

  void process(std::span<float> samples) override;
  void reset() override;
  std::size_t latency() const override;

  const Stage& stage() const noexcept { return stage_; }

 private:
  Stage stage_;
};

// Built for one generation and used by one thread; never copied or shared.
class Chain final : public AudioModule {
 public:
  // Each builder refuses, as InvalidArgument, settings that check() refuses:
  // non-finite settings, a lookahead over a second or a delay line over
  // delay_samples_max samples, a gain too large for a finite factor.
  [[nodiscard]] static Result<Chain> from_config(const ChainConfig& config);
  // The same chain as from_config for {modules, sample_rate}.
  [[nodiscard]] static Result<Chain> from_modules(uint32_t sample_rate,
                                                  std::span<const ModuleConfig> modules);
  // Gain of `gain_db`, then a limiter with 3 ms lookahead, a -1 dB ceiling and
  // 100 ms release (latency 72 at 24 kHz).
  [[nodiscard]] static Result<Chain> gain_compressor_limiter(uint32_t sample_rate, float gain_db);

  Chain(Chain&&) noexcept = default;
  Chain& operator=(Chain&&) noexcept = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void process(std::span<float> samples) override;
  void reset() override;
  std::size_t latency() const override;

  const std::vector<Module>& modules() const noexcept { return modules_; }
  uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  Chain(std::vector<Module> modules, uint32_t sample_rate)
      : modules_(std::move(modules)), sample_rate_(sample_rate) {}

  std::vector<Module> modules_;
  uint32_t sample_rate_ = 0;
};

}  // namespace vtts::comp
