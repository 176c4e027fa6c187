// AVX-512 erf with the C library's bits (see detail/erf_kernels.hpp).
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tensor/detail/erf_kernels.hpp"
#include "tensor/detail/kernels.hpp"

namespace tensor::detail {
namespace {

// Coefficients, highest power first, each polynomial evaluated by Horner's
// rule from its first coefficient (v = v * t + c, every step rounded).
// erf(x) = x + x r(z) / s(z), z = x^2, on |x| < 0.84375:
constexpr float kPp[] = {-0x1.8ead62p-16f, -0x1.7a2912p-8f, -0x1.d2a51ep-6f, -0x1.4cd7d6p-2f, 0x1.06eba8p-3f};
constexpr float kQq[] = {-0x1.09c434p-18f, 0x1.15dc92p-13f, 0x1.4d022cp-8f, 0x1.0a54c6p-4f, 0x1.97779cp-2f, 1.0f};
// erf(x) = erx + p(s) / q(s), s = |x| - 1, on [0.84375, 1.25):
constexpr float kPa[] = {-0x1.1bf38p-9f,  0x1.22a366p-5f, -0x1.c63984p-4f, 0x1.45fca8p-2f,
                         -0x1.7d241p-2f,  0x1.a8d00ap-2f, -0x1.359b8cp-9f};
constexpr float kQa[] = {0x1.88b546p-7f, 0x1.bedc26p-7f, 0x1.02660ep-3f, 0x1.2635cep-4f,
                         0x1.14af0ap-1f, 0x1.b3e662p-4f, 1.0f};
// erf(x) = 1 - exp(-z^2 - 0.5625) exp((z - x)(z + x) + r(s) / s(s)) / x, s = 1 / x^2,
// z = x with its 12 low bits cleared, on [1.25, 1 / 0.35] (ra, sa) and (1 / 0.35, 6) (rb, sb):
constexpr float kRa[] = {-0x1.3a0efcp+3f, -0x1.452656p+6f, -0x1.7135cep+7f, -0x1.44cb18p+7f,
                         -0x1.f300aep+5f, -0x1.51e044p+3f, -0x1.63416ep-1f, -0x1.434126p-7f};
constexpr float kSa[] = {-0x1.eeff2ep-5f, 0x1.a47ef8p+2f, 0x1.b28a3ep+6f, 0x1.ad0216p+8f, 0x1.42b192p+9f,
                         0x1.b290dep+8f,  0x1.1350c6p+7f, 0x1.3a6b9cp+4f, 1.0f};
constexpr float kRb[] = {-0x1.e384eap+8f, -0x1.004616p+10f, -0x1.3ec882p+9f, -0x1.4145d4p+7f,
                         -0x1.1c2096p+4f, -0x1.993ba8p-1f,  -0x1.434124p-7f};
constexpr float kSb[] = {-0x1.670e24p+4f, 0x1.da874ep+8f,  0x1.3f219cp+11f, 0x1.8ffb76p+11f,
                         0x1.802eb2p+10f, 0x1.45cae2p+8f,  0x1.e568b2p+4f,  1.0f};
constexpr float kErx = 0x1.b0ac16p-1f;   // erf(1) rounded to 24 bits and cut
constexpr float kEfx = 0x1.06eba8p-3f;   // 2 / sqrt(pi) - 1
constexpr float kEfx8 = 0x1.06eba8p+1f;  // 16 kEfx

// Range bounds on the bits of |x|.
constexpr uint32_t kTinyBits = 0x31800000;   // 2^-28
constexpr uint32_t kSubBits = 0x04000000;    // below: scaled by 16 first (no underflow in efx x)
constexpr uint32_t kSmallBits = 0x3f580000;  // 0.84375
constexpr uint32_t kNearBits = 0x3fa00000;   // 1.25
constexpr uint32_t kMidBits = 0x4036db6d;    // 1 / 0.35 (ra, sa up to it)
constexpr uint32_t kBigBits = 0x40c00000;    // 6
constexpr uint32_t kInfBits = 0x7f800000;

template <size_t N>
inline __m512 horner(const float (&c)[N], __m512 t) {
  __m512 v = _mm512_set1_ps(c[0]);
  for (size_t i = 1; i < N; ++i) v = _mm512_add_ps(_mm512_mul_ps(v, t), _mm512_set1_ps(c[i]));
  return v;
}

inline __mmask16 below(__m512i bits, uint32_t bound) {
  return _mm512_cmplt_epu32_mask(bits, _mm512_set1_epi32(static_cast<int>(bound)));
}

// Up to this many elements a pass: the exponentials' arguments of a run wait
// in two arrays for the exp_f32 kernel.
constexpr size_t kRun = 256;

}  // namespace

void erf_avx512(const float* x, float* y, size_t n) noexcept {
  const ExpFn exp_fn = kernels().exp;
  alignas(64) float xs[kRun], arg1[kRun], arg2[kRun];
  __mmask16 tail_masks[kRun / 16];
  for (size_t r0 = 0; r0 < n; r0 += kRun) {
    const size_t m = std::min(kRun, n - r0);
    // A copy of the run: y may be x, and the last steps read x again.
    std::copy_n(x + r0, m, xs);
    const float* xr = xs;
    float* yr = y + r0;
    bool any_tail = false, any_odd = false;
    for (size_t i = 0; i < m; i += 16) {
      const __mmask16 live = static_cast<__mmask16>(m - i >= 16 ? 0xffff : (1u << (m - i)) - 1u);
      const __m512 v = _mm512_maskz_loadu_ps(live, xr + i);
      const __m512 ax = _mm512_abs_ps(v);
      const __m512i bits = _mm512_castps_si512(ax);
      const __mmask16 neg = _mm512_movepi32_mask(_mm512_castps_si512(v));
      const __mmask16 tiny = below(bits, kTinyBits), small = below(bits, kSmallBits);
      const __mmask16 near = below(bits, kNearBits), big = below(bits, kBigBits), finite = below(bits, kInfBits);
      __m512 res = _mm512_setzero_ps();
      if (tiny) {
        const __m512 scaled = _mm512_mul_ps(
            _mm512_add_ps(_mm512_mul_ps(v, _mm512_set1_ps(16.0f)), _mm512_mul_ps(v, _mm512_set1_ps(kEfx8))),
            _mm512_set1_ps(0.0625f));
        const __m512 plain = _mm512_add_ps(_mm512_mul_ps(v, _mm512_set1_ps(kEfx)), v);
        res = _mm512_mask_mov_ps(res, tiny, _mm512_mask_mov_ps(plain, below(bits, kSubBits), scaled));
      }
      const __mmask16 b_small = static_cast<__mmask16>(small & ~tiny);
      if (b_small) {
        const __m512 z = _mm512_mul_ps(v, v);
        const __m512 ratio = _mm512_div_ps(horner(kPp, z), horner(kQq, z));
        res = _mm512_mask_mov_ps(res, b_small, _mm512_add_ps(_mm512_mul_ps(ratio, v), v));
      }
      const __mmask16 b_near = static_cast<__mmask16>(near & ~small);
      if (b_near) {
        const __m512 s = _mm512_sub_ps(ax, _mm512_set1_ps(1.0f));
        const __m512 ratio = _mm512_div_ps(horner(kPa, s), horner(kQa, s));
        const __m512 pos = _mm512_add_ps(ratio, _mm512_set1_ps(kErx));
        const __m512 negv = _mm512_sub_ps(_mm512_set1_ps(-kErx), ratio);
        res = _mm512_mask_mov_ps(res, b_near, _mm512_mask_mov_ps(pos, neg, negv));
      }
      const __mmask16 b_tail = static_cast<__mmask16>(big & ~near);
      tail_masks[i / 16] = b_tail;
      if (b_tail) {
        any_tail = true;
        const __m512 s = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_mul_ps(v, v));
        const __mmask16 mid = static_cast<__mmask16>(~below(bits, kMidBits + 1));  // past 1 / 0.35
        const __m512 rr = _mm512_mask_mov_ps(horner(kRa, s), mid, horner(kRb, s));
        const __m512 ss = _mm512_mask_mov_ps(horner(kSa, s), mid, horner(kSb, s));
        const __m512 z = _mm512_castsi512_ps(_mm512_and_si512(bits, _mm512_set1_epi32(static_cast<int>(0xfffff000u))));
        const __m512 a1 = _mm512_sub_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), z), z), _mm512_set1_ps(0.5625f));
        const __m512 a2 = _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(z, ax), _mm512_add_ps(z, ax)), _mm512_div_ps(rr, ss));
        // Lanes outside the range get an argument exp_f32 takes (0).
        _mm512_store_ps(arg1 + i, _mm512_maskz_mov_ps(b_tail, a1));
        _mm512_store_ps(arg2 + i, _mm512_maskz_mov_ps(b_tail, a2));
      } else {
        _mm512_store_ps(arg1 + i, _mm512_setzero_ps());
        _mm512_store_ps(arg2 + i, _mm512_setzero_ps());
      }
      // From 6 on: 1 - tiny and tiny - 1 round to +-1.
      const __mmask16 b_one = static_cast<__mmask16>(finite & ~big);
      res = _mm512_mask_mov_ps(res, b_one, _mm512_mask_mov_ps(_mm512_set1_ps(1.0f), neg, _mm512_set1_ps(-1.0f)));
      if (static_cast<__mmask16>(~finite & live)) any_odd = true;
      _mm512_mask_storeu_ps(yr + i, live, res);
    }
    if (any_tail) {
      exp_fn(arg1, arg1, (m + 15) / 16 * 16);
      exp_fn(arg2, arg2, (m + 15) / 16 * 16);
      for (size_t i = 0; i < m; i += 16) {
        const __mmask16 b_tail = tail_masks[i / 16];
        if (!b_tail) continue;
        const __m512 v = _mm512_maskz_loadu_ps(b_tail, xr + i);
        const __m512 ax = _mm512_abs_ps(v);
        const __mmask16 neg = _mm512_movepi32_mask(_mm512_castps_si512(v));
        const __m512 rq = _mm512_div_ps(_mm512_mul_ps(_mm512_load_ps(arg2 + i), _mm512_load_ps(arg1 + i)), ax);
        const __m512 pos = _mm512_sub_ps(_mm512_set1_ps(1.0f), rq);
        const __m512 negv = _mm512_sub_ps(rq, _mm512_set1_ps(1.0f));
        _mm512_mask_storeu_ps(yr + i, b_tail, _mm512_mask_mov_ps(pos, neg, negv));
      }
    }
    if (any_odd)
      for (size_t i = 0; i < m; ++i)
        if (!std::isfinite(xr[i])) yr[i] = std::erf(xr[i]);
  }
}

}  // namespace tensor::detail

VTTS_TARGET_END()
