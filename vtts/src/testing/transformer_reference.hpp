/*
 * Builds seeded weights for a small transformer stack and computes that stack's expected output
 * with plain double-precision loops. add_stack_weights writes tensors under "prefix.layers.{i}."
 * names, the scheme StreamingTransformer::load walks, and reference_stack reads them back from the
 * same WeightBuilder with at(). Both calls must get the same StackConfig and prefix. The whole
 * sequence is processed at once, and each batch item starts at position 0.
 */
#pragma once
// A plain-loop reference of the streaming transformer over a whole sequence
// (double precision, straight from the formulas), and the seeded weights of a
// small stack, for the layer tests.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gelu.hpp"
#include "testing/random_weights.hpp"

namespace vtts::testing {

// The defaults describe standard attention. With mimi set, width() and kv_heads() use d_model and
// num_heads instead of attn_dim and num_kv_heads, and only then does context limit how far back a
// query looks.
struct StackConfig {
  uint64_t d_model = 16;
  uint64_t num_heads = 4;
  uint64_t num_kv_heads = 4;  // standard attention
  uint64_t attn_dim = 16;     // standard attention
  uint64_t dim_feedforward = 32;
  uint64_t num_layers = 2;
  bool layer_scale = false;
  bool mimi = false;
  uint64_t context = 250;  // codec attention
  float max_period = 10000.0f;
  transformer::Gelu gelu = transformer::Gelu::Erf;

  uint64_t width() const { return mimi ? d_model : attn_dim; }
  uint64_t kv_heads() const { return mimi ? num_heads : num_kv_heads; }
  uint64_t head_dim() const { return width() / num_heads; }
};

// Adds the tensors of `c` under `prefix` ("prefix.layers.{i}. ...").
inline void add_stack_weights(WeightBuilder& wb, const std::string& prefix, const StackConfig& c) {
  const uint64_t d = c.d_model, w = c.width(), hd = c.head_dim();
  for (uint64_t i = 0; i < c.num_layers; ++i) {
    const std::string p = prefix + ".layers." + std::to_string(i) + ".";
    const float in_scale = 1.0f / std::sqrt(static_cast<float>(d));
    // The fused projection stacks query, key and value rows: with the defaults, 16 + 2 * 4 * 4 =
    // 48 rows of 16 inputs.
    wb.add(p + "self_attn.in_proj.weight", tensor::Shape{w + 2 * c.kv_heads() * hd, d}, 2.0f * in_scale);
    wb.add(p + "self_attn.out_proj.weight", tensor::Shape{d, w}, in_scale);
    // Norm gains come from wb.rng() shifted by 1 so they sit near one. Because they share the
    // builder's generator, adding or reordering calls here changes what later draws return.
    wb.set(p + "norm1.weight", [&] {
      auto t = random_tensor(wb.rng(), tensor::Shape{d}, 0.2f);
      return t.add_scalar(1.0f).value();
    }());
    wb.add(p + "norm1.bias", tensor::Shape{d}, 0.1f);
    wb.set(p + "norm2.weight", [&] {
      auto t = random_tensor(wb.rng(), tensor::Shape{d}, 0.2f);
      return t.add_scalar(1.0f).value();
    }());
    wb.add(p + "norm2.bias", tensor::Shape{d}, 0.1f);
    wb.add(p + "linear1.weight", tensor::Shape{c.dim_feedforward, d}, in_scale);
    wb.add(p + "linear2.weight", tensor::Shape{d, c.dim_feedforward}, 1.0f / std::sqrt(static_cast<float>(c.dim_feedforward)));
    // Layer-scale tensors exist only when c.layer_scale is set, and reference_stack reads them
    // under the same condition.
    if (c.layer_scale) {
      wb.add(p + "layer_scale_1.scale", tensor::Shape{d}, 0.5f);
      wb.add(p + "layer_scale_2.scale", tensor::Shape{d}, 0.5f);
    }
  }
}

namespace detail {

inline std::vector<double> values(const tensor::Tensor& t) {
  const auto v = t.to_vec();
  return std::vector<double>(v.begin(), v.end());
}

// rows (n, in) times w (out, in) transposed.
inline std::vector<double> matmul_t(const std::vector<double>& x, size_t n, size_t in, const std::vector<double>& w,
                                    size_t out) {
  // Each output is the dot product of an input row with a weight row, which matches the (out, in)
  // weight layout, so no transposed copy is built.
  std::vector<double> y(n * out, 0.0);
  for (size_t r = 0; r < n; ++r)
    for (size_t o = 0; o < out; ++o) {
      double s = 0.0;
      for (size_t k = 0; k < in; ++k) s += x[r * in + k] * w[o * in + k];
      y[r * out + o] = s;
    }
  return y;
}

// Normalizes each of the n rows on its own, with the population variance (divided by d) and eps
// under the square root.
inline std::vector<double> layer_norm(const std::vector<double>& x, size_t n, size_t d, const std::vector<double>& g,
                                      const std::vector<double>& b, double eps) {
  std::vector<double> y(x.size());
  for (size_t r = 0; r < n; ++r) {
    double mean = 0.0, var = 0.0;
    for (size_t k = 0; k < d; ++k) mean += x[r * d + k];
    mean /= static_cast<double>(d);
    for (size_t k = 0; k < d; ++k) var += (x[r * d + k] - mean) * (x[r * d + k] - mean);
    var /= static_cast<double>(d);
    for (size_t k = 0; k < d; ++k) y[r * d + k] = (x[r * d + k] - mean) / std::sqrt(var + eps) * g[k] + b[k];
  }
  return y;
}

}  // namespace detail

// x (batch, n, d_model) at positions 0 .. n - 1: the stack's output, as doubles.
inline std::vector<double> reference_stack(const WeightBuilder& wb, const std::string& prefix, const StackConfig& c,
                                           const tensor::Tensor& x_in) {
  using detail::values;
  // Rows are batch-major, so row r is batch item r / n at position r % n.
  const size_t batch = x_in.dim(0), n = x_in.dim(1), d = c.d_model;
  const size_t heads = c.num_heads, groups = c.kv_heads(), hd = c.head_dim(), w = c.width();
  // A fused row holds the queries in [0, w), the keys in [w, w + groups * hd) and the values after
  // them.
  const size_t qkv_w = w + 2 * groups * hd;
  std::vector<double> x = values(x_in);
  // Rotary tables as the layer builds them (32-bit angles).
  const size_t half = hd / 2;
  std::vector<double> cs(n * half), sn(n * half);
  for (size_t p = 0; p < n; ++p)
    for (size_t i = 0; i < half; ++i) {
      // Angles are formed in float to match the layer's tables. Frequency i is
      // max_period^(-i/half): for half 2, i 1 and max_period 10000 it is 1/100.
      const float freq = 1.0f / std::pow(c.max_period, static_cast<float>(i) / static_cast<float>(half));
      const float a = freq * static_cast<float>(p);
      cs[p * half + i] = std::cos(a);
      sn[p * half + i] = std::sin(a);
    }
  auto rotate = [&](double* v, size_t p) {
    for (size_t i = 0; i < half; ++i) {
      const double x0 = v[2 * i], x1 = v[2 * i + 1];
      v[2 * i] = x0 * cs[p * half + i] - x1 * sn[p * half + i];
      v[2 * i + 1] = x0 * sn[p * half + i] + x1 * cs[p * half + i];
    }
  };
  for (uint64_t l = 0; l < c.num_layers; ++l) {
    const std::string p = prefix + ".layers." + std::to_string(l) + ".";
    auto get = [&](const std::string& name) { return values(wb.at(p + name)); };
    const auto h = detail::layer_norm(x, batch * n, d, get("norm1.weight"), get("norm1.bias"), 1e-5);
    auto qkv = detail::matmul_t(h, batch * n, d, get("self_attn.in_proj.weight"), qkv_w);
    for (size_t r = 0; r < batch * n; ++r) {
      const size_t pos = r % n;
      // Only queries and keys are rotated; values are left as projected.
      for (size_t j = 0; j < heads; ++j) rotate(&qkv[r * qkv_w + j * hd], pos);
      for (size_t g = 0; g < groups; ++g) rotate(&qkv[r * qkv_w + w + g * hd], pos);
    }
    std::vector<double> o(batch * n * w, 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (size_t b = 0; b < batch; ++b)
      for (size_t qp = 0; qp < n; ++qp)
        for (size_t j = 0; j < heads; ++j) {
          // Query head j reads group j / (heads / groups): with 4 heads and 2 groups, heads 0 and
          // 1 use group 0, and heads 2 and 3 use group 1.
          const size_t g = j / (heads / groups);
          const double* q = &qkv[(b * n + qp) * qkv_w + j * hd];
          std::vector<double> sc;
          std::vector<size_t> keys;
          for (size_t kp = 0; kp <= qp; ++kp) {
            // In codec mode a key is dropped once it lies context or more positions back. With
            // context 250, query 300 sees keys 51 to 300.
            if (c.mimi && qp - kp >= c.context) continue;
            const double* k = &qkv[(b * n + kp) * qkv_w + w + g * hd];
            double s = 0.0;
            for (size_t e = 0; e < hd; ++e) s += q[e] * k[e];
            sc.push_back(s * scale);
            keys.push_back(kp);
          }
          // Subtracting the largest score before exp keeps it from overflowing without changing
          // the normalized weights.
          double m = -INFINITY, z = 0.0;
          for (double s : sc) m = std::max(m, s);
          for (double& s : sc) z += (s = std::exp(s - m));
          for (size_t i = 0; i < keys.size(); ++i) {
            const double* v = &qkv[(b * n + keys[i]) * qkv_w + w + groups * hd + g * hd];
            for (size_t e = 0; e < hd; ++e) o[(b * n + qp) * w + j * hd + e] += sc[i] / z * v[e];
          }
        }
    auto a = detail::matmul_t(o, batch * n, w, get("self_attn.out_proj.weight"), d);
    std::vector<double> ls1, ls2;
    if (c.layer_scale) {
      ls1 = get("layer_scale_1.scale");
      ls2 = get("layer_scale_2.scale");
    }
    // i % d picks the channel of the per-channel scale.
    for (size_t i = 0; i < x.size(); ++i) x[i] += c.layer_scale ? a[i] * ls1[i % d] : a[i];
    const auto h2 = detail::layer_norm(x, batch * n, d, get("norm2.weight"), get("norm2.bias"), 1e-5);
    auto f1 = detail::matmul_t(h2, batch * n, d, get("linear1.weight"), c.dim_feedforward);
    for (double& v : f1) {
      // Erf gives the exact GELU; the other kind is the tanh approximation with the 0.044715 cubic
      // term.
      v = c.gelu == transformer::Gelu::Erf
              ? 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)))
              : 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    }
    auto f = detail::matmul_t(f1, batch * n, c.dim_feedforward, get("linear2.weight"), d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += c.layer_scale ? f[i] * ls2[i % d] : f[i];
  }
  return x;
}

}  // namespace vtts::testing
