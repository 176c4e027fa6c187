#include "gelu.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>

#include "tensor/detail/erf_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/thread_pool.hpp"

#include "detail/unit_variant.hpp"

namespace vtts::transformer {
namespace {
constexpr std::array<std::string_view, 2> kGeluNames{"tanh", "erf"};
}  // namespace

std::string_view to_string(Gelu kind) noexcept { return kGeluNames[static_cast<size_t>(kind)]; }

std::optional<Gelu> gelu_from_name(std::string_view name) noexcept {
  for (size_t i = 0; i < kGeluNames.size(); ++i)
    if (kGeluNames[i] == name) return static_cast<Gelu>(i);
  return std::nullopt;
}

std::expected<Gelu, std::string> read_gelu_json(std::string_view json) {
  auto i = detail::read_unit_variant(json, kGeluNames, "Gelu");
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<Gelu>(*i);
}

namespace {

// Every x[i] within [kExpF32Min, kExpF32Max] (a NaN is not). On the bits,
// as integer code that compiles to vector code (the float comparisons
// folded into a flag did not, and cost most of a GELU): a value is in range
// when its magnitude's bits are at most the bound's on its side of zero.
bool in_exp_range(const float* x, size_t n) {
  constexpr uint32_t kNegLimit = std::bit_cast<uint32_t>(-tensor::detail::kExpF32Min);
  constexpr uint32_t kPosLimit = std::bit_cast<uint32_t>(tensor::detail::kExpF32Max);
  static_assert(tensor::detail::kExpF32Min < 0.0f && tensor::detail::kExpF32Max > 0.0f);
  uint32_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = std::bit_cast<uint32_t>(x[i]);
    const uint32_t limit = (u >> 31) != 0 ? kNegLimit : kPosLimit;
    out |= static_cast<uint32_t>((u & 0x7fffffffu) > limit);
  }
  return out == 0;
}

// The two constants are the decimal values as written: each is one unit in the
// last place away from the float nearest 2 sqrt(2/pi) * 0.044715 and 2 sqrt(2/pi).
// One pass with the rounding steps of sqr, affine, mul, sigmoid and mul, each
// result rounded to float in turn as those tensor operations do. op may be xp.
void gelu_tanh_run(const float* xp, float* op, size_t n) {
  const tensor::detail::ExpFn exp_fn = tensor::detail::kernels().exp;
  // In short runs of three loops: the arithmetic before and after the
  // exponential compiles to vector code, the exponential is the vector kernel.
  constexpr size_t kRun = 256;
  float e[kRun];
  for (size_t r0 = 0; r0 < n; r0 += kRun) {
    const size_t n_run = std::min(kRun, n - r0);
    const float* xr = xp + r0;
    float* orow = op + r0;
    for (size_t i = 0; i < n_run; ++i) {
      const float v = xr[i];
      const float s = v * v;
      const float p = s * 0.07135482f;
      const float u = p + 1.595769f;
      const float w = u * v;
      e[i] = -w;
    }
    // exp_f32 has glibc's expf bits inside its range: a run with a value
    // outside it (|x| above about 10, or not finite) calls expf itself.
    if (in_exp_range(e, n_run)) {
      exp_fn(e, e, n_run);
      for (size_t i = 0; i < n_run; ++i) {
        const float g = 1.0f / (1.0f + e[i]);
        orow[i] = g * xr[i];
      }
      continue;
    }
    for (size_t i = 0; i < n_run; ++i) e[i] = std::exp(e[i]);
    for (size_t i = 0; i < n_run; ++i) {
      const float v = xr[i];
      const float g = 1.0f / (1.0f + e[i]);
      // For a NaN, g is the NaN with its sign flipped by the negation, and a
      // product of two NaNs is whichever operand the compiler puts first
      // (Debug gave 0x7FC00000 for +NaN, Release 0xFFC00000): take g, as the
      // tensor steps' product does in every build.
      orow[i] = std::isnan(v) ? g : g * v;
    }
  }
}

// Tensor::gelu_erf's steps: erf of x / sqrt 2 through the erf kernel, then
// 0.5 x (1 + erf).
void gelu_erf_run(float* x, size_t n) {
  constexpr float kInvSqrt2 = 0.70710678118654752440f;
  const tensor::detail::ErfFn erf_fn = tensor::detail::erf_kernels().erf;
  constexpr size_t kRun = 256;
  float u[kRun];
  for (size_t r0 = 0; r0 < n; r0 += kRun) {
    const size_t m = std::min(kRun, n - r0);
    for (size_t i = 0; i < m; ++i) u[i] = x[r0 + i] * kInvSqrt2;
    erf_fn(u, u, m);
    for (size_t i = 0; i < m; ++i) x[r0 + i] = 0.5f * x[r0 + i] * (1.0f + u[i]);
  }
}

}  // namespace

tensor::Result<tensor::Tensor> gelu_tanh(const tensor::Tensor& x) {
  TENSOR_TRY(tensor::Tensor xc, x.contiguous());
  TENSOR_TRY(tensor::Tensor out, tensor::Tensor::empty(x.shape()));
  const size_t n = xc.elem_count();
  const float* xp = xc.data();
  float* op = out.mutable_data();
  auto body = [&](size_t begin, size_t end) { gelu_tanh_run(xp + begin, op + begin, end - begin); };
  // A codec frame's feed-forward activations (16 x 2048) split over the pool;
  // each element is computed alone, so the split changes no bit.
  constexpr size_t kGrain = 4096;
  if (n > kGrain) tensor::parallel_for_range(n, kGrain, body);
  else body(0, n);
  return out;
}

void gelu_in_place(float* x, size_t n, Gelu kind) {
  if (kind == Gelu::Erf) gelu_erf_run(x, n);
  else gelu_tanh_run(x, x, n);
}

tensor::Result<tensor::Tensor> gelu(const tensor::Tensor& x, Gelu kind) {
  return kind == Gelu::Erf ? x.gelu_erf() : gelu_tanh(x);
}

}  // namespace vtts::transformer
