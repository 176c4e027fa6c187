// The codec decoder graph: latent frame -> upsampling -> two-layer transformer
// over a sliding key/value window -> SEANet convolutions -> 1920 samples.
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "velmur/mimi/mimi.hpp"

namespace vtts_coreml::velmur::mimi {

namespace {

using mil::Builder;
using mil::DType;
using mil::Var;
using Shape = std::vector<std::size_t>;

constexpr std::size_t kLatent = 32;
constexpr std::size_t kWidth = 512;
constexpr std::size_t kFrame = 16;  // positions per latent frame
constexpr std::size_t kHeads = 8;
constexpr std::size_t kHeadWidth = 64;
constexpr std::size_t kFeedForward = 2048;
constexpr std::size_t kLayers = 2;
constexpr float kNormEps = 1e-5f;
constexpr float kScoreScale = 0.125f;  // 1 / sqrt(64)

// Evaluates expr once into var_r. On failure the enclosing function returns the moved error;
// otherwise var takes the moved value. The enclosing return type must be a std::expected whose
// error accepts that error, and each var name can be used only once per scope.
#define MIMI_TRY(var, expr)                                         \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

// The builder takes slice bounds as int32, so every size in this file passes through this cast.
std::int32_t i32(std::size_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

// A failed lookup returns the reader's error unchanged. The cut is strict, so a tensor of exactly
// kBlobThreshold values goes to the blob.
std::expected<Var, std::string> w(Builder& b, const Weights& weights, std::string_view name) {
  auto t = weights.get(name);
  if (!t) return std::unexpected(std::move(t).error());
  const Shape shape(t->shape.begin(), t->shape.end());
  return t->values.size() < mil::kBlobThreshold ? b.const_f32(t->values, shape) : b.const_blob(t->values, shape);
}

std::pair<Var, Var> sconv(Builder& b, const Var& input, const Var& state, const Var& weight, const Var& bias,
                          std::size_t c_in, std::size_t c_out, std::size_t t, std::size_t k, std::size_t c) {
  // Prepending the c context columns lets an unpadded convolution of kernel k give c + t - k + 1
  // outputs, which is t when c = k - 1. For example, c0 with k = 7, c = 6 and t = 16 reads 22
  // columns and yields 16.
  Var xc = b.concat({state, input}, 2, {1, c_in, c + t});
  Var out = b.conv1d(xc, weight, bias, 1, {1, c_out, c + t - k + 1});
  // The new context is the last c columns of the concatenation, columns t to c + t (16 to 21 for
  // c0).
  Var next = b.slice(xc, {0, 0, i32(t)}, {1, i32(c_in), i32(c + t)}, {1, c_in, c});
  return {out, next};
}

std::pair<Var, Var> sconvtr(Builder& b, const Var& input, const Var& state, const Var& weight,
                            const std::optional<Var>& bias, std::size_t c_out, std::size_t t, std::size_t s,
                            std::size_t k, std::size_t groups) {
  // Since len = k + s(t - 1) = body + overlap, the output splits into body columns and an overlap
  // tail. For example, the third stage with t = 480, s = 4 and k = 8 gives len 1924, body 1920 and
  // overlap 4.
  const std::size_t len = k + s * (t - 1), overlap = k - s, body = s * t;
  Var y = b.conv_transpose1d(input, weight, bias, i32(s), i32(groups), {1, c_out, len});
  Var head = b.slice(y, {0, 0, 0}, {1, i32(c_out), i32(overlap)}, {1, c_out, overlap});
  // state must be [1, c_out, k - s]. Adding it to the first overlap columns completes the columns
  // that the previous frame's last inputs began.
  head = b.add(head, state, {1, c_out, overlap});
  Var rest = b.slice(y, {0, 0, i32(overlap)}, {1, i32(c_out), i32(len)}, {1, c_out, body});
  Var full = b.concat({head, rest}, 2, {1, c_out, len});
  Var out = b.slice(full, {0, 0, 0}, {1, i32(c_out), i32(body)}, {1, c_out, body});
  Var tail = b.slice(full, {0, 0, i32(body)}, {1, i32(c_out), i32(len)}, {1, c_out, overlap});
  // Without a bias nothing is removed; the one-column upsampler at the start of build takes this
  // path.
  if (bias) tail = b.sub(tail, b.reshape(*bias, {1, c_out, 1}), {1, c_out, overlap});
  return {out, tail};
}

std::expected<std::pair<Var, Var>, std::string> resblock(Builder& b, const Weights& weights, std::size_t j,
                                                         const Var& input, const Var& state, std::size_t channels,
                                                         std::size_t hidden, std::size_t t) {
  const std::string p = fmt::format("mimi.decoder.model.{}", j);
  MIMI_TRY(w1, w(b, weights, p + ".block.1.conv.weight"));
  MIMI_TRY(b1, w(b, weights, p + ".block.1.conv.bias"));
  MIMI_TRY(w3, w(b, weights, p + ".block.3.conv.weight"));
  MIMI_TRY(b3, w(b, weights, p + ".block.3.conv.bias"));
  Var a = b.elu(input);
  // Kernel 3 with 2 columns of context keeps length t and yields the block's [1, channels, 2]
  // state.
  auto [h, next] = sconv(b, a, state, w1, b1, channels, hidden, t, 3, 2);
  h = b.elu(h);
  // w3 maps hidden back to channels at length t, so the residual add below lines up with input.
  Var d = b.conv1d(h, w3, b3, 1, {1, channels, t});
  return std::pair{b.add(input, d, {1, channels, t}), next};
}

// The reshape pairs columns 2k and 2k + 1, and rotated holds (-x[2k+1], x[2k]) in each pair. Each
// pair therefore becomes (x0·cos[2k] − x1·sin[2k], x1·cos[2k+1] + x0·sin[2k+1]), with cos and sin
// shared by all heads.
Var rope(Builder& b, const Var& x, const Var& cos, const Var& sin) {
  const Shape pairs{1, kHeads, kFrame, kHeadWidth / 2, 2}, one{1, kHeads, kFrame, kHeadWidth / 2, 1};
  const Shape shape{1, kHeads, kFrame, kHeadWidth};
  const auto h = i32(kHeads), f = i32(kFrame), k = i32(kHeadWidth / 2);
  Var r = b.reshape(x, pairs);
  Var even = b.slice(r, {0, 0, 0, 0, 0}, {1, h, f, k, 1}, one);
  Var odd = b.slice(r, {0, 0, 0, 0, 1}, {1, h, f, k, 2}, one);
  Var rotated = b.concat({b.neg(odd), even}, 4, pairs);
  rotated = b.reshape(rotated, shape);
  Var a = b.mul(x, cos, shape);
  Var c = b.mul(rotated, sin, shape);
  return b.add(a, c, shape);
}

std::expected<mil::Finished, std::string> build(const Weights& weights, std::size_t n) {
  // Each frame keeps n - 16 earlier positions; a smaller window has no shape.
  if (n <= kFrame)
    return std::unexpected(fmt::format(
        "codec graph: a key/value window of {} positions does not hold the {} of one frame and more", n, kFrame));
  Builder b;  // float32 constants throughout
  Var latent = b.input("latent", DType::F32, {1, 1, kLatent});
  Var cos = b.input("cos", DType::F32, {1, 1, kFrame, kHeadWidth});
  Var sin = b.input("sin", DType::F32, {1, 1, kFrame, kHeadWidth});
  Var mask = b.input("mask", DType::F32, {1, 1, kFrame, n});
  std::vector<Var> states;
  // States become inputs in state_spec order. The indices below (states[0] up_partial through
  // states[12] v1) and the output names at the end rely on that order.
  for (const StateSpec& s : state_spec(n)) states.push_back(b.input(s.name, DType::F32, s.shape));

  MIMI_TRY(mean, w(b, weights, "flow_lm.emb_mean"));
  MIMI_TRY(std_dev, w(b, weights, "flow_lm.emb_std"));
  // Undoes the latent normalization (latent · emb_std + emb_mean), then makes the frame a single
  // column [1, 32, 1] for the projection to 512 channels.
  Var z = b.mul(latent, std_dev, {1, 1, kLatent});
  z = b.add(z, mean, {1, 1, kLatent});
  z = b.transpose(z, {0, 2, 1}, {1, kLatent, 1});
  MIMI_TRY(proj, w(b, weights, "mimi.quantizer.output_proj.weight"));
  Var x = b.conv1d(z, proj, std::nullopt, 1, {1, kWidth, 1});

  std::vector<Var> next;  // new states in list order
  MIMI_TRY(up, w(b, weights, "mimi.upsample.convtr.convtr.weight"));
  // Depthwise (groups = 512) transposed convolution of one column with stride 16 and kernel 32. Of
  // its 32 columns, 16 go on and 16 become up_partial.
  auto [u, up_next] = sconvtr(b, x, states[0], up, std::nullopt, kWidth, 1, kFrame, 2 * kFrame, kWidth);
  next.push_back(up_next);
  Var h = b.transpose(u, {0, 2, 1}, {1, kFrame, kWidth});

  const Shape row{1, kFrame, kWidth};
  const Shape head_shape{1, kHeads, kFrame, kHeadWidth};
  const Shape window{1, kHeads, n, kHeadWidth};
  std::vector<Var> kv;
  for (std::size_t l = 0; l < kLayers; ++l) {
    const std::string p = fmt::format("mimi.decoder_transformer.transformer.layers.{}", l);
    MIMI_TRY(n1w, w(b, weights, p + ".norm1.weight"));
    MIMI_TRY(n1b, w(b, weights, p + ".norm1.bias"));
    Var y = b.layer_norm(h, n1w, n1b, kNormEps);
    MIMI_TRY(in_proj, w(b, weights, p + ".self_attn.in_proj.weight"));
    Var qkv = b.linear(y, in_proj, std::nullopt, {1, kFrame, 3 * kWidth});
    qkv = b.reshape(qkv, {1, kFrame, 3, kHeads, kHeadWidth});
    // Axes become [3, 1, 8, 16, 64], so slice i along the first axis is the query, key or value
    // with heads before positions.
    qkv = b.transpose(qkv, {2, 0, 3, 1, 4}, {3, 1, kHeads, kFrame, kHeadWidth});
    std::array<Var, 3> parts;
    for (std::int32_t i = 0; i < 3; ++i) {
      Var s = b.slice(qkv, {i, 0, 0, 0, 0}, {i + 1, 1, i32(kHeads), i32(kFrame), i32(kHeadWidth)},
                      {1, 1, kHeads, kFrame, kHeadWidth});
      parts[static_cast<std::size_t>(i)] = b.reshape(s, head_shape);
    }
    Var q = rope(b, parts[0], cos, sin);
    // Only queries and keys are rotated; values enter the window as they are.
    Var k = rope(b, parts[1], cos, sin);
    const Var& k_state = states[9 + 2 * l];
    const Var& v_state = states[10 + 2 * l];
    const Shape kept{1, kHeads, n - kFrame, kHeadWidth};
    const std::vector<std::int32_t> from{0, 0, i32(kFrame), 0}, to{1, i32(kHeads), i32(n), i32(kHeadWidth)};
    // The window drops its oldest 16 positions (columns 0 to 15 of the old state) and appends this
    // frame's 16 at the end; with n = 116 that is 100 kept plus 16 new. The concatenation is also
    // the layer's new state.
    Var keys = b.concat({b.slice(k_state, from, to, kept), k}, 2, window);
    Var values = b.concat({b.slice(v_state, from, to, kept), parts[2]}, 2, window);
    kv.push_back(keys);
    kv.push_back(values);

    const Shape scores{1, kHeads, kFrame, n};
    // Scores [1, 8, 16, n] compare each of the 16 queries with all n keys, with the key operand
    // transposed. The caller's mask is added after scaling and before the softmax over the n axis.
    Var s = b.matmul(q, keys, true, scores);
    s = b.mul(s, b.scalar_f32(kScoreScale), scores);
    s = b.add(s, mask, scores);
    Var a = b.softmax(s, -1);
    Var o = b.matmul(a, values, false, head_shape);
    // Heads go back side by side per position, [1, 16, 512], for the output projection.
    o = b.transpose(o, {0, 2, 1, 3}, {1, kFrame, kHeads, kHeadWidth});
    o = b.reshape(o, row);
    MIMI_TRY(out_proj, w(b, weights, p + ".self_attn.out_proj.weight"));
    o = b.linear(o, out_proj, std::nullopt, row);
    MIMI_TRY(ls1, w(b, weights, p + ".layer_scale_1.scale"));
    // Residual add of the attention output, scaled per channel by layer_scale_1. The feed-forward
    // half below repeats this pattern with norm2 and layer_scale_2.
    h = b.add(h, b.mul(o, ls1, row), row);

    MIMI_TRY(n2w, w(b, weights, p + ".norm2.weight"));
    MIMI_TRY(n2b, w(b, weights, p + ".norm2.bias"));
    y = b.layer_norm(h, n2w, n2b, kNormEps);
    MIMI_TRY(l1, w(b, weights, p + ".linear1.weight"));
    Var f = b.linear(y, l1, std::nullopt, {1, kFrame, kFeedForward});
    f = b.gelu_exact(f);
    MIMI_TRY(l2, w(b, weights, p + ".linear2.weight"));
    f = b.linear(f, l2, std::nullopt, row);
    MIMI_TRY(ls2, w(b, weights, p + ".layer_scale_2.scale"));
    h = b.add(h, b.mul(f, ls2, row), row);
  }

  // Back to channels by positions, [1, 512, 16], for the convolutions.
  x = b.transpose(h, {0, 2, 1}, {1, kWidth, kFrame});
  const std::string d = "mimi.decoder.model";
  MIMI_TRY(c0w, w(b, weights, d + ".0.conv.weight"));
  MIMI_TRY(c0b, w(b, weights, d + ".0.conv.bias"));
  // Kernel 7 with 6 columns of context keeps the 16 positions; its new context is c0_prev.
  auto [y0, c0_next] = sconv(b, x, states[1], c0w, c0b, kWidth, kWidth, kFrame, 7, 6);
  next.push_back(c0_next);
  x = b.elu(y0);

  // Three upsampling stages, each followed by a residual block and (but the
  // last) an ELU: 512 -> 256 -> 128 -> 64 channels, 16 -> 96 -> 480 -> 1920.
  struct Stage {
    // Decoder module indices of the transposed convolution and of the residual block, plus the
    // stride; each kernel is twice its stride.
    std::size_t convtr, block, stride;
  };
  constexpr Stage stages[] = {{2, 3, 6}, {5, 6, 5}, {8, 9, 4}};
  std::size_t channels = kWidth, length = kFrame;
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    const Stage& st = stages[i];
    const std::string p = fmt::format("{}.{}.convtr", d, st.convtr);
    MIMI_TRY(tw, w(b, weights, p + ".weight"));
    MIMI_TRY(tb, w(b, weights, p + ".bias"));
    // With k = 2s the overlap k - s equals the stride, so the tails are 6, 5 and 4 columns. States
    // 2, 4 and 6 are these tails, and states 3, 5 and 7 are the residual contexts.
    auto [up_out, tail] = sconvtr(b, x, states[2 + 2 * i], tw, tb, channels / 2, length, st.stride, 2 * st.stride, 1);
    next.push_back(tail);
    channels /= 2;
    length *= st.stride;
    MIMI_TRY(res, resblock(b, weights, st.block, up_out, states[3 + 2 * i], channels, channels / 2, length));
    next.push_back(res.second);
    x = b.elu(res.first);
  }
  MIMI_TRY(c11w, w(b, weights, d + ".11.conv.weight"));
  MIMI_TRY(c11b, w(b, weights, d + ".11.conv.bias"));
  // The final kernel-3 convolution maps 64 channels to 1 and keeps all 1920 positions, giving pcm
  // [1, 1, 1920]; its context is c11_prev.
  auto [pcm, c11_next] = sconv(b, x, states[8], c11w, c11b, channels, 1, length, 3, 2);
  next.push_back(c11_next);

  // pcm comes first, then the new states named by state_spec: next holds the nine convolution
  // states in list order, and kv holds the four windows that follow them.
  std::vector<Var> outputs{b.alias(pcm, "pcm")};
  const std::vector<StateSpec> spec = state_spec(n);
  for (std::size_t i = 0; i < next.size(); ++i) outputs.push_back(b.alias(next[i], spec[i].name + "_out"));
  for (std::size_t i = 0; i < kv.size(); ++i) outputs.push_back(b.alias(kv[i], spec[next.size() + i].name + "_out"));
  return std::move(b).finish_with_weights(outputs);
}

}  // namespace vtts_coreml::velmur::mimi
