/*
 * Implements the flow head: time embedders, AdaLN residual blocks and a final layer, all built by
 * SimpleMLPAdaLN::load from named weights. run projects x, adds the conditioning embedding to the
 * optional mean time embedding, and takes silu of that sum once. It then passes the running h
 * through every block in order and finally through the final layer. When x and the modulation are
 * 2-D and contiguous, blocks and the final layer modulate in place with fused loops. Those loops
 * do the same per-element operations in the same order as the general tensor path used otherwise,
 * so both paths give the same bits.
 */
#include "mlp.hpp"

#include <array>

#include <fmt/format.h>

#include "base/trace.hpp"
#include "detail/unit_variant.hpp"
#include "tensor/ops.hpp"

namespace vtts::mlp {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {
constexpr std::string_view kTarget = "vtts::mlp";
// The index of each name is the TimeRmsNorm value, so the order here must match the enum's values.
constexpr std::array<std::string_view, 2> kNormNames{"rms", "rms_var"};
// Cos and sin of 128 frequencies give the 256 input features that mlp.0 is loaded with.
constexpr uint64_t kFrequencyCount = 128;
constexpr float kNormEps = 1e-5f;
constexpr float kLayerNormEps = 1e-6f;

// Parts 0, 1 and 2 of the last axis cut in widths of c, each contiguous.
Result<Tensor> chunk(const Tensor& m, uint64_t c, uint64_t i) {
  // For example, i = 2 takes columns [2c, 3c) of a (rows, 3c) modulation, which is the gate.
  TENSOR_TRY(Tensor v, m.narrow(-1, i * c, c));
  return v.contiguous();
}
}  // namespace

std::string_view to_string(TimeRmsNorm kind) noexcept { return kNormNames[static_cast<size_t>(kind)]; }

std::optional<TimeRmsNorm> time_rms_norm_from_name(std::string_view name) noexcept {
  for (size_t i = 0; i < kNormNames.size(); ++i)
    if (kNormNames[i] == name) return static_cast<TimeRmsNorm>(i);
  return std::nullopt;
}

std::expected<TimeRmsNorm, std::string> read_time_rms_norm_json(std::string_view json) {
  // The reader returns an index into kNormNames, which is cast straight to the enum.
  auto i = detail::read_unit_variant(json, kNormNames, "TimeRmsNorm");
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<TimeRmsNorm>(*i);
}

// ---- Linear ----

Result<Linear> Linear::load(const tensor::WeightPath& path, uint64_t in, uint64_t out) {
  // Weight is read as (out, in), the layout tensor::linear takes.
  TENSOR_TRY(Tensor w, path.get("weight", Shape{out, in}));
  TENSOR_TRY(Tensor b, path.get("bias", Shape{out}));
  return Linear{std::move(w), std::move(b)};
}

Result<Tensor> Linear::apply(const Tensor& x) const { return tensor::linear(x, weight, &bias); }

// ---- TimestepEmbedder ----

Result<TimestepEmbedder> TimestepEmbedder::load(const tensor::WeightPath& path, uint64_t channels, TimeRmsNorm norm) {
  TENSOR_TRY(Linear mlp0, Linear::load(path.pp("mlp.0"), 2 * kFrequencyCount, channels));
  TENSOR_TRY(Linear mlp2, Linear::load(path.pp("mlp.2"), channels, channels));
  TENSOR_TRY(Tensor alpha, path.get("mlp.3.alpha", Shape{channels}));
  TENSOR_TRY(Tensor freqs, path.get("freqs", Shape{kFrequencyCount}));
  return TimestepEmbedder(std::move(mlp0), std::move(mlp2), std::move(alpha), std::move(freqs), norm);
}

Result<Tensor> TimestepEmbedder::forward(const Tensor& t) const {
  base::trace::Span span(base::trace::Level::Info, kTarget, "ts-embedder");
  // t (..., 1) times freqs (128) broadcasts to (..., 128). The cos half comes before the sin half,
  // the order the mlp.0 weights expect.
  TENSOR_TRY(Tensor a, t.broadcast_mul(freqs_));
  TENSOR_TRY(Tensor c, a.cos());
  TENSOR_TRY(Tensor s, a.sin());
  const std::array<Tensor, 2> parts{c, s};
  TENSOR_TRY(Tensor e, tensor::cat(parts, -1));
  TENSOR_TRY(Tensor h0, mlp0_.apply(e));
  TENSOR_TRY(Tensor h1, h0.silu());
  TENSOR_TRY(Tensor h, mlp2_.apply(h1));
  return normalize(h);
}

Result<Tensor> TimestepEmbedder::normalize(const Tensor& h) const {
  // A rank-0 tensor has no last axis to normalise along.
  if (h.rank() == 0) return tensor::fail("time embedding normalisation needs at least one axis");
  const float d = static_cast<float>(h.dim(-1));
  Tensor spread;
  if (norm_ == TimeRmsNorm::Rms) {
    TENSOR_TRY(Tensor sq, h.sqr());
    TENSOR_TRY(Tensor sum, sq.sum_keepdim(-1));
    TENSOR_TRY(spread, sum.mul_scalar(1.0f / d));
  } else {
    TENSOR_TRY(Tensor sum, h.sum_keepdim(-1));
    TENSOR_TRY(Tensor mean, sum.mul_scalar(1.0f / d));
    TENSOR_TRY(Tensor centred, h.broadcast_sub(mean));
    TENSOR_TRY(Tensor sq, centred.sqr());
    TENSOR_TRY(Tensor sq_sum, sq.sum_keepdim(-1));
    TENSOR_TRY(spread, sq_sum.mul_scalar(1.0f / (d - 1.0f)));
  }
  // eps keeps a zero spread from producing an infinite rsqrt.
  TENSOR_TRY(Tensor shifted, spread.add_scalar(kNormEps));
  TENSOR_TRY(Tensor inv, shifted.rsqrt());
  TENSOR_TRY(Tensor scaled, h.broadcast_mul(inv));
  return scaled.broadcast_mul(alpha_);
}

// ---- blocks ----

Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  // Adding 1 means a zero scale leaves x unchanged. For example, x = 2, scale 0.5, shift 1 gives
  // 4.
  TENSOR_TRY(Tensor s1, scale.add_scalar(1.0f));
  TENSOR_TRY(Tensor scaled, x.broadcast_mul(s1));
  return scaled.broadcast_add(shift);
}

namespace {

// The modulation m (rows, parts * c) of a block, read in place by the fused
// steps below: only for a contiguous x (rows, c), which is how the head runs;
// anything else takes the general operations.
struct Modulation {
  // Points at m's first element; rows hold parts blocks of c floats each.
  const float* m = nullptr;
  uint64_t parts = 0;

  // For example, with 3 parts and c = 4, row 1 part 2 starts at offset (1 * 3 + 2) * 4 = 20.
  const float* part(uint64_t row, uint64_t part, uint64_t c) const { return m + (row * parts + part) * c; }
};

std::optional<Modulation> modulation_rows(const Tensor& x, const Tensor& m, uint64_t parts) {
  // Any other layout returns nullopt and the caller falls back to chunk and modulate. Empty rows
  // or channels fall back too.
  if (x.rank() != 2 || m.rank() != 2 || !x.is_contiguous() || !m.is_contiguous()) return std::nullopt;
  const uint64_t rows = x.dim(0), c = x.dim(1);
  if (m.dim(1) != parts * c || m.dim(0) != rows || rows == 0 || c == 0) return std::nullopt;
  return Modulation{m.data(), parts};
}

// n = n * (1 + scale) + shift in place, n fresh from the layer norm: modulate's
// operations on each element in its order, without its three temporaries.
void modulate_in_place(Tensor& n, const Modulation& mod) {
  const uint64_t rows = n.dim(0), c = n.dim(1);
  float* o = n.mutable_data();
  for (uint64_t r = 0; r < rows; ++r) {
    const float* shift = mod.part(r, 0, c);
    const float* scale = mod.part(r, 1, c);
    float* row = o + r * c;
    // scale + 1 is computed first, then the multiply, then the add: the same rounding as
    // modulate's three steps.
    for (uint64_t i = 0; i < c; ++i) row[i] = row[i] * (scale[i] + 1.0f) + shift[i];
  }
}

}  // namespace

Result<Tensor> ResBlock::forward(const Tensor& x, const Tensor& y) const {
  TENSOR_TRY(Tensor sy, y.silu());
  return forward_activated(x, sy);
}

Result<Tensor> ResBlock::forward_activated(const Tensor& x, const Tensor& silu_y) const {
  base::trace::Span span(base::trace::Level::Info, kTarget, "resblock");
  // m is (rows, 3C): shift, scale, gate.
  TENSOR_TRY(Tensor m, ada_ln.apply(silu_y));
  TENSOR_TRY(Tensor h0, tensor::layer_norm(x, in_ln_weight, in_ln_bias, kLayerNormEps));
  const std::optional<Modulation> mod = modulation_rows(x, m, 3);
  if (!mod) {
    // A rank-0 x gives c = 0 here, and the ops below then report the shape error.
    const uint64_t c = x.rank() > 0 ? x.dim(-1) : 0;
    TENSOR_TRY(Tensor shift, chunk(m, c, 0));
    TENSOR_TRY(Tensor scale, chunk(m, c, 1));
    TENSOR_TRY(Tensor gate, chunk(m, c, 2));
    TENSOR_TRY(Tensor h1, modulate(h0, shift, scale));
    TENSOR_TRY(Tensor h2, mlp0.apply(h1));
    TENSOR_TRY(Tensor h3, h2.silu());
    TENSOR_TRY(Tensor h, mlp2.apply(h3));
    TENSOR_TRY(Tensor gated, gate.mul(h));
    return x.add(gated);
  }
  // h0 came from this call's layer norm, so writing into it touches no caller's tensor.
  modulate_in_place(h0, *mod);
  TENSOR_TRY(Tensor h2, mlp0.apply(h0));
  TENSOR_TRY(Tensor h3, h2.silu());
  TENSOR_TRY(Tensor h, mlp2.apply(h3));
  // x + gate * h into h (fresh from the product): gated first, as x.add(gate.mul(h)) rounds it.
  const uint64_t rows = x.dim(0), c = x.dim(1);
  const float* xp = x.data();
  float* o = h.mutable_data();
  for (uint64_t r = 0; r < rows; ++r) {
    // The gate is part 2 of row r's modulation, read in place instead of through a chunk copy.
    const float* gate = mod->part(r, 2, c);
    for (uint64_t i = 0; i < c; ++i) {
      const float gated = gate[i] * o[r * c + i];
      o[r * c + i] = xp[r * c + i] + gated;
    }
  }
  return h;
}

Result<Tensor> FinalLayer::forward(const Tensor& x, const Tensor& y) const {
  TENSOR_TRY(Tensor sy, y.silu());
  return forward_activated(x, sy);
}

Result<Tensor> FinalLayer::forward_activated(const Tensor& x, const Tensor& silu_y) const {
  TENSOR_TRY(Tensor m, ada_ln.apply(silu_y));
  TENSOR_TRY(Tensor n, tensor::layer_norm(x, norm_weight, norm_bias, kLayerNormEps));
  // Two parts, shift and scale: the final layer has no gate and no residual sum.
  if (const std::optional<Modulation> mod = modulation_rows(x, m, 2)) {
    modulate_in_place(n, *mod);
    return linear.apply(n);
  }
  const uint64_t c = x.rank() > 0 ? x.dim(-1) : 0;
  TENSOR_TRY(Tensor shift, chunk(m, c, 0));
  TENSOR_TRY(Tensor scale, chunk(m, c, 1));
  TENSOR_TRY(Tensor h, modulate(n, shift, scale));
  return linear.apply(h);
}

// ---- SimpleMLPAdaLN ----

Result<SimpleMLPAdaLN> SimpleMLPAdaLN::load(const tensor::WeightPath& weights, uint64_t in_channels,
                                            uint64_t model_channels, uint64_t out_channels, uint64_t cond_channels,
                                            uint64_t num_res_blocks, uint64_t num_time_conds, TimeRmsNorm time_norm) {
  const uint64_t c = model_channels;
  if (c == 0) return tensor::fail("the config's flow head width is 0; it needs at least one channel");
  // The rms_var check applies only when there are time embedders, since without them no time norm
  // runs.
  if (num_time_conds > 0 && time_norm == TimeRmsNorm::RmsVar && c < 2)
    return tensor::fail(fmt::format(
        "the config's flow head width is {}; the \"rms_var\" time norm needs at least 2 channels", c));
  SimpleMLPAdaLN out;
  const tensor::WeightPath te = weights.pp("time_embed");
  for (uint64_t k = 0; k < num_time_conds; ++k) {
    // The embedders are read from time_embed.0, time_embed.1, ..., in the order time_condition
    // sums them.
    TENSOR_TRY(auto e, TimestepEmbedder::load(te.pp(std::to_string(k)), c, time_norm));
    out.time_embed_.push_back(std::move(e));
  }
  TENSOR_TRY(out.cond_embed_, Linear::load(weights.pp("cond_embed"), cond_channels, c));
  TENSOR_TRY(out.input_proj_, Linear::load(weights.pp("input_proj"), in_channels, c));
  const tensor::WeightPath rb = weights.pp("res_blocks");
  for (uint64_t l = 0; l < num_res_blocks; ++l) {
    const tensor::WeightPath p = rb.pp(std::to_string(l));
    TENSOR_TRY(Tensor ln_w, p.get("in_ln.weight", Shape{c}));
    TENSOR_TRY(Tensor ln_b, p.get("in_ln.bias", Shape{c}));
    TENSOR_TRY(Linear mlp0, Linear::load(p.pp("mlp.0"), c, c));
    TENSOR_TRY(Linear mlp2, Linear::load(p.pp("mlp.2"), c, c));
    // Each block's modulation maps C to 3C, which forward_activated splits into shift, scale and
    // gate.
    TENSOR_TRY(Linear ada, Linear::load(p.pp("adaLN_modulation.1"), c, 3 * c));
    out.res_blocks_.push_back(
        ResBlock{std::move(ln_w), std::move(ln_b), std::move(mlp0), std::move(mlp2), std::move(ada)});
  }
  const tensor::WeightPath fl = weights.pp("final_layer");
  // The final layer norm's parameters are built here as ones and zeros, not read from the weights.
  TENSOR_TRY(Tensor ones, Tensor::ones(Shape{c}));
  TENSOR_TRY(Tensor zeros, Tensor::zeros(Shape{c}));
  TENSOR_TRY(Linear linear, Linear::load(fl.pp("linear"), c, out_channels));
  TENSOR_TRY(Linear ada, Linear::load(fl.pp("adaLN_modulation.1"), c, 2 * c));
  out.final_layer_ = FinalLayer{std::move(ones), std::move(zeros), std::move(linear), std::move(ada)};
  // This equals time_embed_.size(), and time_condition divides by it.
  out.num_time_conds_ = num_time_conds;
  return out;
}

Result<Tensor> SimpleMLPAdaLN::time_condition(std::span<const Tensor> times) const {
  if (time_embed_.empty()) return tensor::fail("the flow head has no time embedders");
  if (times.empty())
    return tensor::fail(fmt::format("the flow head has {} time embedders but was given no times", time_embed_.size()));
  TENSOR_TRY(Tensor s, time_embed_[0].forward(times[0]));
  // The loop stops at the shorter of the embedders and the given times. For example, with 2
  // embedders and 2 times the result is (e0 + e1) / 2.
  for (size_t i = 1; i < time_embed_.size() && i < times.size(); ++i) {
    TENSOR_TRY(Tensor e, time_embed_[i].forward(times[i]));
    TENSOR_TRY(s, s.add(e));
  }
  return s.mul_scalar(1.0f / static_cast<float>(num_time_conds_));
}

Result<Tensor> SimpleMLPAdaLN::forward(const Tensor& cond, std::span<const Tensor> times, const Tensor& x) const {
  // Without time embedders, times are ignored and y is the conditioning embedding alone.
  if (time_embed_.empty()) return run(cond, nullptr, x);
  TENSOR_TRY(Tensor mean, time_condition(times));
  return run(cond, &mean, x);
}

Result<Tensor> SimpleMLPAdaLN::forward_timed(const Tensor& cond, const Tensor& time_condition, const Tensor& x) const {
  if (time_embed_.empty()) return tensor::fail("the flow head has no time embedders to take a time condition");
  // The caller's time condition is broadcast-added to the conditioning, so a (1, C) condition
  // serves a whole batch.
  return run(cond, &time_condition, x);
}

Result<Tensor> SimpleMLPAdaLN::run(const Tensor& cond, const Tensor* time_condition, const Tensor& x) const {
  base::trace::Span span(base::trace::Level::Info, kTarget, "mlp-adaln");
  TENSOR_TRY(Tensor h, input_proj_->apply(x));
  TENSOR_TRY(Tensor c, cond_embed_->apply(cond));
  Tensor y = c;
  if (time_condition) {
    TENSOR_TRY(y, time_condition->broadcast_add(c));
  }
  // Every block's modulation reads silu(y): taken once here.
  TENSOR_TRY(Tensor sy, y.silu());
  for (const ResBlock& block : res_blocks_) {
    // Each block takes the previous block's output as its x and the same sy.
    TENSOR_TRY(h, block.forward_activated(h, sy));
  }
  // The final layer reads the same silu(y) as the blocks.
  return final_layer_->forward_activated(h, sy);
}

}  // namespace vtts::mlp
