/*
 * Builds a mil::Builder graph for one step of the flow language model. The graph takes `rows` new
 * embeddings, rotary cos/sin, an additive mask and per-layer key/value caches of `ctx` positions.
 * It runs every transformer layer, then turns a single row of the output into an end-of-speech
 * logit and, through the flow head, into the next latent built from the noise input. Graph holds
 * the weights, the config and the builder, and `build` sets its input variables before calling
 * `layer` and `flow_net`. The flow head's time conditioning is computed on the host by
 * `time_embed`, and `permute_qk_rows` reorders the q and k rows to suit the split-half rotary.
 */
#include "velmur/flow_lm/flow_lm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vtts_coreml::velmur::flow_lm {

namespace {

using mil::Builder;
using mil::DType;
using mil::Var;
using Shape = std::vector<std::size_t>;

// Used by the transformer's layer norms; the flow head's norms use kFlowNormEps.
constexpr float kNormEps = 1e-5f;
constexpr float kFlowNormEps = 1e-6f;

// Fails the build from inside a step: the builder is dropped with it.
#define FLOW_TRY(var, expr)                                  \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

Shape shape_of(const TensorView& t) { return Shape(t.shape.begin(), t.shape.end()); }

// ctx is the number of cached past positions per layer, and rows is the number of new positions in
// each call. hd is the head width and half is hd / 2. The inputs cos, sin, mask, k_all and v_all
// must be set before `layer` is called.
struct Graph {
  const Weights& weights;
  const driver::DriverConfig& cfg;
  std::size_t ctx;
  std::size_t rows;
  bool rms_var;
  std::size_t hd;
  std::size_t half;
  Builder b;
  Var cos, sin, mask, k_all, v_all;

  // A stored tensor as a constant of its stored shape.
  std::expected<Var, std::string> weight(const std::string& name) {
    auto t = weights.get(name);
    if (!t) return std::unexpected(std::move(t).error());
    return b.weight(t->values, shape_of(*t));
  }

  // A stored tensor that must hold `count` values (flow-head widths).
  std::expected<Var, std::string> weight_of(const std::string& name, std::size_t count) {
    auto t = weights.get(name);
    if (!t) return std::unexpected(std::move(t).error());
    // Flow-head tensors must hold exactly the element count their configured widths imply; a
    // mismatch fails the build.
    if (t->values.size() != count)
      return std::unexpected(fmt::format("{} holds {} values; the configured sizes need {}", name, t->values.size(), count));
    return b.weight(t->values, shape_of(*t));
  }

  // Treats element j and element j + half of each head as a pair and rotates it: first = x1·cos −
  // x2·sin, second = x1·sin + x2·cos. cos and sin are [1, 1, rows, half] and broadcast over heads.
  // For example, with hd = 64, element 5 pairs with element 37.
  Var rope(const Var& x) {
    const auto heads = static_cast<std::int32_t>(cfg.heads), r = static_cast<std::int32_t>(rows);
    const auto h = static_cast<std::int32_t>(half), w = static_cast<std::int32_t>(hd);
    const std::vector<bool> masks{true, true, true, false};
    const Shape half_shape{1, cfg.heads, rows, half};
    Var x1 = b.slice_masked(x, {0, 0, 0, 0}, {1, heads, r, h}, masks, masks, half_shape);
    Var x2 = b.slice_masked(x, {0, 0, 0, h}, {1, heads, r, w}, masks, masks, half_shape);
    Var a = b.mul(x1, cos, half_shape);
    Var bb = b.mul(x2, sin, half_shape);
    Var first = b.sub(a, bb, half_shape);
    Var c = b.mul(x1, sin, half_shape);
    Var e = b.mul(x2, cos, half_shape);
    Var second = b.add(c, e, half_shape);
    return b.concat({first, second}, 3, {1, cfg.heads, rows, hd});
  }

  struct LayerOut {
    Var x, k, v;
  };

  // A pre-norm block: attention runs over the cached keys followed by the new rows, then comes a
  // GELU feed-forward, with a residual around each. The block also returns the rotated k and the v
  // of the new rows so that `build` can emit them.
  std::expected<LayerOut, std::string> layer(const Var& x, std::size_t i) {
    const std::string p = fmt::format("flow_lm.transformer.layers.{}", i);
    const std::size_t d = cfg.d;
    FLOW_TRY(n1w, weight(p + ".norm1.weight"));
    FLOW_TRY(n1b, weight(p + ".norm1.bias"));
    Var n = b.layer_norm(x, n1w, n1b, kNormEps);

    const std::string in_name = p + ".self_attn.in_proj.weight";
    auto in = weights.get(in_name);
    if (!in) return std::unexpected(std::move(in).error());
    // in_proj must be [3d, ...] holding 3·d·d values. For example, d = 1024 needs 3072 rows and
    // 3,145,728 values.
    if (in->shape.size() < 2 || in->shape[0] != 3 * d || in->values.size() != 3 * d * d)
      return std::unexpected(fmt::format("{} has shape [{}]; the model width {} needs [{}, {}]", in_name,
                                         fmt::join(in->shape, ", "), d, 3 * d, d));
    // Only the q and k blocks are reordered; the v rows are copied unchanged.
    const std::vector<float> permuted = permute_qk_rows(in->values, d, cfg.heads, d);
    Var w_in = b.weight(permuted, shape_of(*in));
    Var qkv = b.linear(n, w_in, std::nullopt, {1, rows, 3 * d});
    // The transpose brings the q/k/v axis to the front: [1, rows, 3, heads, hd] becomes [3, 1,
    // heads, rows, hd]. Slot s = 0, 1, 2 then gives q, k and v.
    qkv = b.reshape(qkv, {1, rows, 3, cfg.heads, hd});
    qkv = b.transpose(qkv, {2, 0, 3, 1, 4}, {3, 1, cfg.heads, rows, hd});
    std::vector<Var> parts;
    const std::vector<bool> masks{false, true, true, true, true};
    for (std::int32_t s = 0; s < 3; ++s) {
      Var slot = b.slice_masked(qkv, {s, 0, 0, 0, 0},
                                {s + 1, 1, static_cast<std::int32_t>(cfg.heads), 0, static_cast<std::int32_t>(hd)},
                                masks, masks, {1, 1, cfg.heads, rows, hd});
      parts.push_back(b.reshape(slot, {1, cfg.heads, rows, hd}));
    }
    Var q = rope(parts[0]);
    Var k = rope(parts[1]);
    const Var& v = parts[2];

    const auto li = static_cast<std::int32_t>(i);
    const std::vector<bool> ring_masks{false, true, true, true};
    const Shape ring_shape{1, cfg.heads, ctx, hd};
    // Takes layer i's slice of the cache, [1, heads, ctx, hd].
    Var past_k = b.slice_masked(k_all, {li, 0, 0, 0}, {li + 1, 0, 0, 0}, ring_masks, ring_masks, ring_shape);
    Var past_v = b.slice_masked(v_all, {li, 0, 0, 0}, {li + 1, 0, 0, 0}, ring_masks, ring_masks, ring_shape);
    // Past keys come first, so columns 0 to ctx-1 of the scores and mask refer to the cache and
    // columns ctx onward refer to the new rows.
    Var keys = b.concat({past_k, k}, 2, {1, cfg.heads, ctx + rows, hd});
    Var values = b.concat({past_v, v}, 2, {1, cfg.heads, ctx + rows, hd});

    const Shape score_shape{1, cfg.heads, rows, ctx + rows};
    Var s = b.matmul(q, keys, true, score_shape);
    // Scores are scaled by 1/sqrt(hd); for example, hd = 64 gives 0.125.
    s = b.mul(s, b.scalar_f32(1.0f / std::sqrt(static_cast<float>(hd))), score_shape);
    // The mask is added before the softmax, so a very negative mask entry removes that column's
    // weight.
    s = b.add(s, mask, score_shape);
    Var prob = b.softmax(s, -1);
    Var o = b.matmul(prob, values, false, {1, cfg.heads, rows, hd});
    // Moves heads back next to their rows, [1, rows, heads, hd], then merges them into width d.
    o = b.transpose(o, {0, 2, 1, 3}, {1, rows, cfg.heads, hd});
    o = b.reshape(o, {1, rows, d});
    FLOW_TRY(w_out, weight(p + ".self_attn.out_proj.weight"));
    Var a = b.linear(o, w_out, std::nullopt, {1, rows, d});
    Var y = b.add(x, a, {1, rows, d});

    FLOW_TRY(n2w, weight(p + ".norm2.weight"));
    FLOW_TRY(n2b, weight(p + ".norm2.bias"));
    Var n2 = b.layer_norm(y, n2w, n2b, kNormEps);
    FLOW_TRY(w1, weight(p + ".linear1.weight"));
    FLOW_TRY(w2, weight(p + ".linear2.weight"));
    Var f = b.linear(n2, w1, std::nullopt, {1, rows, cfg.ff});
    f = b.gelu_exact(f);
    f = b.linear(f, w2, std::nullopt, {1, rows, d});
    y = b.add(y, f, {1, rows, d});
    return LayerOut{y, k, v};
  }

  // x * (1 + scale) + shift.
  Var modulate(const Var& x, const Var& shift, const Var& scale) {
    const Shape shape = x.shape;
    Var s1 = b.add(scale, b.scalar_f32(1.0f), scale.shape);
    Var m = b.mul(x, s1, shape);
    return b.add(m, shift, shape);
  }

  // Projects the noise to width fd to form the stream x. The condition y is the time embedding
  // plus cond_embed(h). Each res block gates an adaLN-modulated MLP into x, and the final layer
  // maps x to ldim values.
  std::expected<Var, std::string> flow_net(const Var& h, const Var& noise) {
    const std::string f = "flow_lm.flow_net";
    const std::size_t fd = cfg.flow_d;
    const Shape row{1, fd};
    FLOW_TRY(ipw, weight_of(f + ".input_proj.weight", fd * cfg.ldim));
    FLOW_TRY(ipb, weight_of(f + ".input_proj.bias", fd));
    Var x = b.linear(noise, ipw, ipb, row);

    // Time embeddings are host constants at tau 0 and 1. Their mean is baked into the graph as a
    // weight, so the graph has no time input.
    FLOW_TRY(t0, time_embed(weights, 0, 0.0f, rms_var));
    FLOW_TRY(t1, time_embed(weights, 1, 1.0f, rms_var));
    if (t0.size() != fd || t1.size() != fd)
      return std::unexpected(fmt::format("the flow head's time embedders give {} and {} values; flow_d is {}",
                                         t0.size(), t1.size(), fd));
    std::vector<float> c(fd);
    for (std::size_t i = 0; i < fd; ++i) c[i] = (t0[i] + t1[i]) * 0.5f;
    Var time = b.weight(c, row);
    FLOW_TRY(cew, weight_of(f + ".cond_embed.weight", fd * cfg.d));
    FLOW_TRY(ceb, weight_of(f + ".cond_embed.bias", fd));
    Var y = b.add(time, b.linear(h, cew, ceb, row), row);

    const auto w = static_cast<std::int32_t>(fd);
    for (std::size_t blk = 0; blk < cfg.flow_blocks; ++blk) {
      const std::string r = fmt::format("{}.res_blocks.{}", f, blk);
      // The modulation output has 3·fd values, sliced as shift [0, fd), scale [fd, 2fd) and gate
      // [2fd, 3fd).
      FLOW_TRY(mw, weight_of(r + ".adaLN_modulation.1.weight", 3 * fd * fd));
      FLOW_TRY(mb, weight_of(r + ".adaLN_modulation.1.bias", 3 * fd));
      Var m = b.linear(b.silu(y), mw, mb, {1, 3 * fd});
      Var shift = b.slice(m, {0, 0}, {1, w}, row);
      Var scale = b.slice(m, {0, w}, {1, 2 * w}, row);
      Var gate = b.slice(m, {0, 2 * w}, {1, 3 * w}, row);
      FLOW_TRY(lnw, weight_of(r + ".in_ln.weight", fd));
      FLOW_TRY(lnb, weight_of(r + ".in_ln.bias", fd));
      Var n = b.layer_norm(x, lnw, lnb, kFlowNormEps);
      Var g = modulate(n, shift, scale);
      FLOW_TRY(m0w, weight_of(r + ".mlp.0.weight", fd * fd));
      FLOW_TRY(m0b, weight_of(r + ".mlp.0.bias", fd));
      g = b.silu(b.linear(g, m0w, m0b, row));
      FLOW_TRY(m2w, weight_of(r + ".mlp.2.weight", fd * fd));
      FLOW_TRY(m2b, weight_of(r + ".mlp.2.bias", fd));
      g = b.linear(g, m2w, m2b, row);
      // Gated residual: where the gate is 0, the block leaves x unchanged.
      x = b.add(x, b.mul(gate, g, row), row);
    }

    const std::string fl = f + ".final_layer";
    // The final layer has only a shift and a scale (2·fd values) and no gate.
    FLOW_TRY(mw, weight_of(fl + ".adaLN_modulation.1.weight", 2 * fd * fd));
    FLOW_TRY(mb, weight_of(fl + ".adaLN_modulation.1.bias", 2 * fd));
    Var m = b.linear(b.silu(y), mw, mb, {1, 2 * fd});
    Var shift = b.slice(m, {0, 0}, {1, w}, row);
    Var scale = b.slice(m, {0, w}, {1, 2 * w}, row);
    // The layer norm here has no learned affine, so gamma is all ones and beta is all zeros.
    const std::vector<float> ones(fd, 1.0f), zeros(fd, 0.0f);
    Var gamma = b.weight(ones, {fd});
    Var beta = b.weight(zeros, {fd});
    Var n = b.layer_norm(x, gamma, beta, kFlowNormEps);
    Var g = modulate(n, shift, scale);
    FLOW_TRY(lw, weight_of(fl + ".linear.weight", cfg.ldim * fd));
    FLOW_TRY(lb, weight_of(fl + ".linear.bias", cfg.ldim));
    return b.linear(g, lw, lb, {1, cfg.ldim});
  }
};

// Sizes the graph cannot be built from, before any tensor is read.
std::optional<std::string> check_sizes(const driver::DriverConfig& c, std::size_t rows, bool rms_var) {
  // Zero heads is checked first so the modulo never divides by zero. For example, d = 1024 with 16
  // heads gives an even hd of 64, while 3 heads fails.
  if (c.heads == 0 || c.d % c.heads != 0)
    return fmt::format("{} heads do not divide the model width {}", c.heads, c.d);
  if ((c.d / c.heads) % 2 != 0) return fmt::format("the head width {} is odd; rotary pairs need an even width", c.d / c.heads);
  if (c.layers == 0) return std::string("the flow graph needs at least one layer");
  if (rows == 0) return std::string("the flow graph needs at least one row");
  if (c.ldim == 0 || c.flow_d == 0 || c.ff == 0)
    return fmt::format("ldim {}, flow_d {} and ff {} must all be at least 1", c.ldim, c.flow_d, c.ff);
  // The unbiased variance of one value divides by zero.
  if (rms_var && c.flow_d < 2) return fmt::format("the rms_var time norm needs flow_d of at least 2, not {}", c.flow_d);
  return std::nullopt;
}

}  // namespace

// For example, ctx 256 and rows 1 give "flow-c256-t1".
std::string package_name(std::size_t ctx, std::size_t rows) { return fmt::format("flow-c{}-t{}", ctx, rows); }

// In the q block (rows 0 to d-1) and the k block (rows d to 2d-1), moves row 2j+pair of each head
// to row pair·half+j. Each row is `width` floats, and rows outside both blocks keep their place.
// For example, with hd = 4, source rows 0, 1, 2, 3 land at 0, 2, 1, 3.
std::vector<float> permute_qk_rows(std::span<const float> weight, std::size_t d, std::size_t heads,
                                   std::size_t width) {
  std::vector<float> out(weight.begin(), weight.end());
  const std::size_t hd = d / heads, half = hd / 2;
  for (std::size_t block : {std::size_t{0}, d})
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t j = 0; j < half; ++j)
        for (std::size_t pair = 0; pair < 2; ++pair) {
          const std::size_t to = block + h * hd + pair * half + j;
          const std::size_t from = block + h * hd + 2 * j + pair;
          std::copy_n(weight.begin() + static_cast<std::ptrdiff_t>(from * width), width,
                      out.begin() + static_cast<std::ptrdiff_t>(to * width));
        }
  return out;
}

// Builds cos(tau·freqs) followed by sin(tau·freqs), then applies linear, SiLU and linear. The
// result is divided by the root of its mean square, or of its unbiased variance when rms_var is
// set, and then scaled elementwise by alpha.
std::expected<std::vector<float>, std::string> time_embed(const Weights& weights, std::size_t j, float tau,
                                                          bool rms_var) {
  const std::string e = fmt::format("flow_lm.flow_net.time_embed.{}", j);
  FLOW_TRY(freqs, weights.data(e + ".freqs"));
  std::vector<float> emb(2 * freqs.size());
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    emb[i] = std::cos(tau * freqs[i]);
    emb[freqs.size() + i] = std::sin(tau * freqs[i]);
  }
  // o = bias + weight · x over the first min(len(x), in) inputs; weight [out, in].
  auto host_linear = [&](const std::string& name,
                         const std::vector<float>& x) -> std::expected<std::vector<float>, std::string> {
    FLOW_TRY(w, weights.get(name + ".weight"));
    FLOW_TRY(bias, weights.data(name + ".bias"));
    // The weight must be 2-D with exactly out·in values, and the bias must cover every output row.
    if (w.shape.size() != 2 || w.values.size() != w.shape[0] * w.shape[1] || bias.size() < w.shape[0])
      return std::unexpected(fmt::format("{}.weight has shape [{}] beside a bias of {} values", name,
                                         fmt::join(w.shape, ", "), bias.size()));
    // Inputs beyond `in` are ignored, and missing inputs count as zero.
    const std::size_t out = w.shape[0], in = w.shape[1], used = std::min(x.size(), in);
    std::vector<float> o(out);
    for (std::size_t r = 0; r < out; ++r) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < used; ++i) acc += w.values[r * in + i] * x[i];
      o[r] = bias[r] + acc;
    }
    return o;
  };
  FLOW_TRY(h0, host_linear(e + ".mlp.0", emb));
  // Applies SiLU in place: a · sigmoid(a).
  for (float& a : h0) a = a / (1.0f + std::exp(-a));
  FLOW_TRY(o, host_linear(e + ".mlp.2", h0));
  const auto m = static_cast<float>(o.size());
  float s = 0.0f;
  if (!rms_var) {
    for (float v : o) s += v * v;
    s /= m;
  } else {
    float sum = 0.0f;
    for (float v : o) sum += v;
    const float mean = sum / m;
    for (float v : o) s += (v - mean) * (v - mean);
    // The unbiased form divides by m − 1. check_sizes asks for flow_d ≥ 2 before the graph path
    // calls this.
    s /= m - 1.0f;
  }
  // The values in o themselves are not centred; only the scale factor r comes from the variance.
  // For example, s + 1e-5 = 4 gives r = 0.5.
  const float r = 1.0f / std::sqrt(s + 1e-5f);
  FLOW_TRY(alpha, weights.data(e + ".mlp.3.alpha"));
  // The result has min(alpha, o) values; flow_net then checks that it has flow_d values.
  std::vector<float> result(std::min(alpha.size(), o.size()));
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = alpha[i] * (o[i] * r);
  return result;
}

// Sizes are checked before any weight is read. Every constant is stored as F16.
std::expected<mil::Finished, std::string> build(const Weights& weights, const driver::DriverConfig& config,
                                                 std::size_t ctx, std::size_t rows, bool rms_var) {
  if (auto bad = check_sizes(config, rows, rms_var)) return std::unexpected("flow graph: " + *bad);
  const std::size_t hd = config.d / config.heads;
  // The five input variables start empty and are set just below, before any layer is built.
  Graph g{weights, config, ctx, rows, rms_var, hd, hd / 2, Builder{}, {}, {}, {}, {}, {}};
  Builder& b = g.b;
  b.weight_dtype = DType::F16;
  Var x = b.input("emb", DType::F16, {1, rows, config.d});
  g.cos = b.input("cos", DType::F16, {1, 1, rows, g.half});
  g.sin = b.input("sin", DType::F16, {1, 1, rows, g.half});
  g.mask = b.input("mask", DType::F16, {1, 1, rows, ctx + rows});
  Var noise = b.input("noise", DType::F16, {1, config.ldim});
  g.k_all = b.input("k_all_in", DType::F16, {config.layers, config.heads, ctx, hd});
  g.v_all = b.input("v_all_in", DType::F16, {config.layers, config.heads, ctx, hd});

  // Collects each layer's new k and v, in layer order.
  std::vector<Var> keys, values;
  for (std::size_t i = 0; i < config.layers; ++i) {
    FLOW_TRY(out, g.layer(x, i));
    x = std::move(out.x);
    keys.push_back(std::move(out.k));
    values.push_back(std::move(out.v));
  }

  FLOW_TRY(onw, g.weight("flow_lm.out_norm.weight"));
  FLOW_TRY(onb, g.weight("flow_lm.out_norm.bias"));
  Var h = b.layer_norm(x, onw, onb, kNormEps);
  // Only one row of the final norm's output, shape [1, 1, d], feeds the eos logit and the flow
  // head.
  h = b.slice_tail(h, 1, 1, {1, 1, config.d});
  h = b.reshape(h, {1, config.d});
  FLOW_TRY(eow, g.weight("flow_lm.out_eos.weight"));
  FLOW_TRY(eob, g.weight("flow_lm.out_eos.bias"));
  Var eos = b.linear(h, eow, eob, {1, 1});
  FLOW_TRY(u, g.flow_net(h, noise));
  // The next latent is the noise plus the flow head's output.
  Var latent = b.add(noise, u, {1, config.ldim});

  const Var out_latent = b.alias(latent, "next_latent");
  const Var out_eos = b.alias(eos, "eos");
  // New keys and values are stacked along the layer axis as [layers, heads, rows, hd], in the same
  // layout as k_all_in but with rows in place of ctx.
  const Shape kv_shape{config.layers, config.heads, rows, hd};
  Var k_cat = b.concat(keys, 0, kv_shape);
  Var v_cat = b.concat(values, 0, kv_shape);
  const Var out_k = b.alias(k_cat, "k_new");
  const Var out_v = b.alias(v_cat, "v_new");
  // Outputs, in order: next_latent, eos, k_new, v_new.
  return std::move(b).finish_with_weights({out_latent, out_eos, out_k, out_v});
}

}  // namespace vtts_coreml::velmur::flow_lm
