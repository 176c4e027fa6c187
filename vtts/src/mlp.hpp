#pragma once
// The flow-matching velocity head: residual MLP blocks whose layer norms are
// modulated (AdaLN) by the embedded conditioning vector plus the mean of the
// embedded flow times. Always 32-bit float; no per-call state.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::mlp {

// How a time embedder normalises its output. On h = (1, 3), alpha = 1:
// Rms gives h / sqrt(5 + eps) = (0.447, 1.342); RmsVar h / sqrt(2 + eps).
enum class TimeRmsNorm : uint8_t { Rms = 0, RmsVar = 1 };

std::string_view to_string(TimeRmsNorm kind) noexcept;  // "rms" | "rms_var"
std::optional<TimeRmsNorm> time_rms_norm_from_name(std::string_view name) noexcept;
// "rms", "rms_var" or the object form {"rms": null}; otherwise the reader's message.
[[nodiscard]] std::expected<TimeRmsNorm, std::string> read_time_rms_norm_json(std::string_view json);

// An affine map: weight (out, in), bias (out), on the last axis.
struct Linear {
  tensor::Tensor weight;
  tensor::Tensor bias;

  [[nodiscard]] static tensor::Result<Linear> load(const tensor::WeightPath& path, uint64_t in, uint64_t out);
  [[nodiscard]] tensor::Result<tensor::Tensor> apply(const tensor::Tensor& x) const;
};

class TimestepEmbedder {
 public:
  [[nodiscard]] static tensor::Result<TimestepEmbedder> load(const tensor::WeightPath& path, uint64_t channels,
                                                             TimeRmsNorm norm);
  // t (..., 1): (..., C).
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& t) const;
  // h (..., C) normalised along its last axis, times alpha.
  [[nodiscard]] tensor::Result<tensor::Tensor> normalize(const tensor::Tensor& h) const;

 private:
  TimestepEmbedder(Linear mlp0, Linear mlp2, tensor::Tensor alpha, tensor::Tensor freqs, TimeRmsNorm norm)
      : mlp0_(std::move(mlp0)), mlp2_(std::move(mlp2)), alpha_(std::move(alpha)), freqs_(std::move(freqs)), norm_(norm) {}
  Linear mlp0_;  // 256 -> C
  Linear mlp2_;  // C -> C
  tensor::Tensor alpha_;  // (C)
  tensor::Tensor freqs_;  // (128)
  TimeRmsNorm norm_;
};

struct ResBlock {
  tensor::Tensor in_ln_weight;  // (C), eps 1e-6
  tensor::Tensor in_ln_bias;
  Linear mlp0;        // C -> C
  Linear mlp2;        // C -> C
  Linear ada_ln;      // C -> 3C: shift, scale, gate

  // x, y (batch, C): x + gate * mlp(modulate(in_ln(x), shift, scale)).
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const tensor::Tensor& y) const;
  // forward with silu(y) given: the head computes it once for all its blocks.
  // The same bits as forward.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_activated(const tensor::Tensor& x,
                                                                 const tensor::Tensor& silu_y) const;
};

struct FinalLayer {
  tensor::Tensor norm_weight;  // ones (C): a layer norm without learnt parameters
  tensor::Tensor norm_bias;    // zeros (C)
  Linear linear;               // C -> out_channels
  Linear ada_ln;               // C -> 2C: shift, scale

  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const tensor::Tensor& y) const;
  // forward with silu(y) given; the same bits.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_activated(const tensor::Tensor& x,
                                                                 const tensor::Tensor& silu_y) const;
};

// x * (1 + scale) + shift, broadcast.
[[nodiscard]] tensor::Result<tensor::Tensor> modulate(const tensor::Tensor& x, const tensor::Tensor& shift,
                                                      const tensor::Tensor& scale);

class SimpleMLPAdaLN {
 public:
  // Reads time_embed.{k} (k < num_time_conds), cond_embed, input_proj,
  // res_blocks.{l} (l < num_res_blocks) and final_layer under `weights`.
  // Refuses a width of 0, and the "rms_var" norm on a single channel (its
  // unbiased variance would divide by zero).
  [[nodiscard]] static tensor::Result<SimpleMLPAdaLN> load(const tensor::WeightPath& weights, uint64_t in_channels,
                                                           uint64_t model_channels, uint64_t out_channels,
                                                           uint64_t cond_channels, uint64_t num_res_blocks,
                                                           uint64_t num_time_conds, TimeRmsNorm time_norm);

  // cond (batch, cond_channels); times one (batch, 1) tensor per time embedder
  // (ignored when there are none; at least one is required when there are);
  // x (batch, in_channels): (batch, out_channels).
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& cond,
                                                       std::span<const tensor::Tensor> times,
                                                       const tensor::Tensor& x) const;

  // The mean of the time embeddings of `times` (as for forward), (batch, model_channels);
  // it depends on the times alone, so a caller may compute it once for
  // times that repeat. Fails when there are no time embedders.
  [[nodiscard]] tensor::Result<tensor::Tensor> time_condition(std::span<const tensor::Tensor> times) const;
  // forward with the time part given as time_condition's result, (batch or 1, model_channels).
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_timed(const tensor::Tensor& cond,
                                                             const tensor::Tensor& time_condition,
                                                             const tensor::Tensor& x) const;

  uint64_t num_time_conds() const noexcept { return num_time_conds_; }

 private:
  SimpleMLPAdaLN() = default;
  [[nodiscard]] tensor::Result<tensor::Tensor> run(const tensor::Tensor& cond, const tensor::Tensor* time_condition,
                                                   const tensor::Tensor& x) const;
  std::vector<TimestepEmbedder> time_embed_;
  std::optional<Linear> cond_embed_;
  std::optional<Linear> input_proj_;
  std::vector<ResBlock> res_blocks_;
  std::optional<FinalLayer> final_layer_;
  uint64_t num_time_conds_ = 0;
};

}  // namespace vtts::mlp
