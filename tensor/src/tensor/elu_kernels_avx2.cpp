// AVX2 ELU (see detail/elu_kernels.hpp): the exponential in double, four
// lanes at a time, the table looked up by a gather.
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX2)

#include <immintrin.h>

#include <bit>

#include "tensor/detail/elu_kernels.hpp"

namespace tensor::detail {
namespace {

inline __m128 exp_f32x4(__m128 x) {
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d inv_ln2n = _mm256_set1_pd(std::bit_cast<double>(kExpF32InvLn2N));
  const __m256d shift = _mm256_set1_pd(std::bit_cast<double>(kExpF32Shift));
  __m256d kd = _mm256_fmadd_pd(inv_ln2n, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv_ln2n, xd, kd);
  const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i tab =
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpF32Table), idx, 8);
  const __m256i t = _mm256_add_epi64(tab, _mm256_slli_epi64(ki, 47));
  const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(std::bit_cast<double>(kExpF32C0)),
                                    _mm256_set1_pd(std::bit_cast<double>(kExpF32C1)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(std::bit_cast<double>(kExpF32C2)), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, _mm256_castsi256_pd(t)));
}

inline __m256 elu8(__m256 x, __m256 alpha) {
  const __m256 xc = _mm256_max_ps(x, _mm256_set1_ps(kEluLow));  // NaN lanes become kEluLow here
  const __m256 e = _mm256_set_m128(exp_f32x4(_mm256_extractf128_ps(xc, 1)), exp_f32x4(_mm256_castps256_ps128(xc)));
  __m256 y = _mm256_mul_ps(alpha, _mm256_sub_ps(e, _mm256_set1_ps(1.0f)));
  y = _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
  return _mm256_blendv_ps(y, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

}  // namespace

void elu_avx2(const float* x, float* y, size_t n, float alpha) noexcept {
  const __m256 a = _mm256_set1_ps(alpha);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, elu8(_mm256_loadu_ps(x + i), a));
  if (i < n) {
    float in[8] = {}, out[8];
    for (size_t j = i; j < n; ++j) in[j - i] = x[j];
    _mm256_storeu_ps(out, elu8(_mm256_loadu_ps(in), a));
    for (size_t j = i; j < n; ++j) y[j] = out[j - i];
  }
}

}  // namespace tensor::detail

VTTS_TARGET_END()
