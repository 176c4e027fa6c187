// AVX-512 (VNNI) tile kernels: four activation rows against eight weight rows
// per pass. Each lane of an accumulator is one (weight row, activation row)
// pair and takes its block terms one after the other, with the reference's
// f32 steps; the integer block sums are exact. So every output has the
// single-row reference's bits.
#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tensor/quant/block32.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx512vbmi,avx2,fma,f16c,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx512vbmi,avx2,fma,f16c,bmi2")
#endif
#include "tensor/quant/detail/avx2_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

// Lane 4r + i of an accumulator holds weight row r (of four) against
// activation row i.
constexpr std::size_t tile_rows = 8;

// Dword j of each pair's operand: from two registers holding four 32-byte
// quant runs (runs 0-1 in the first, 2-3 in the second), the run of the lane's
// weight row (by_row) or activation row (!by_row).
constexpr std::array<std::int32_t, 16> pick_dword(std::size_t j, bool by_row) {
  std::array<std::int32_t, 16> idx{};
  for (std::size_t lane = 0; lane < 16; ++lane) {
    const std::size_t run = by_row ? lane / 4 : lane % 4;
    idx[lane] = static_cast<std::int32_t>(run * 8 + j);
  }
  return idx;
}

template <std::size_t... J>
constexpr auto dword_tables(bool by_row, std::index_sequence<J...>) {
  return std::array<std::array<std::int32_t, 16>, 8>{pick_dword(J, by_row)...};
}
constexpr auto row_tables = dword_tables(true, std::make_index_sequence<8>{});
constexpr auto act_tables = dword_tables(false, std::make_index_sequence<8>{});

inline __m512i load_table(const std::array<std::int32_t, 16>& t) noexcept { return _mm512_loadu_si512(t.data()); }

// Two 32-byte runs in one register.
inline __m512i two_runs(const std::uint8_t* p0, const std::uint8_t* p1) noexcept {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

}  // namespace

void dot_tile_q8_0_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept {
  constexpr std::size_t bytes = sizeof(BlockQ8_0);
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const std::size_t nb = n / 32;
  const std::uint8_t* ap[4] = {a, a + a_bytes, a + 2 * a_bytes, a + 3 * a_bytes};
  __m512i row_idx[8], act_idx[8];
  for (std::size_t j = 0; j < 8; ++j) {
    row_idx[j] = load_table(row_tables[j]);
    act_idx[j] = load_table(act_tables[j]);
  }
  // Lane 4r + i takes row r's (low set) or row r + 4's (high set) scale.
  const __m512i low_scale = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m512i high_scale = _mm512_add_epi32(low_scale, _mm512_set1_epi32(4));
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::size_t r0 = 0; r0 < rows; r0 += tile_rows) {
    // Rows past the end repeat the last one; their lanes are not stored.
    const std::uint8_t* wp[tile_rows];
    for (std::size_t r = 0; r < tile_rows; ++r) wp[r] = w + (r0 + r < rows ? r0 + r : rows - 1) * row_bytes;
    __m512 acc_low = _mm512_setzero_ps(), acc_high = _mm512_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
      const std::size_t at = b * bytes;
      const __m512i a01 = two_runs(ap[0] + at + 2, ap[1] + at + 2);
      const __m512i a23 = two_runs(ap[2] + at + 2, ap[3] + at + 2);
      // Weights made unsigned (q + 128) for vpdpbusd; the activations' sums
      // times 128 come off again.
      const __m512i w01 = _mm512_xor_si512(two_runs(wp[0] + at + 2, wp[1] + at + 2), flip);
      const __m512i w23 = _mm512_xor_si512(two_runs(wp[2] + at + 2, wp[3] + at + 2), flip);
      const __m512i w45 = _mm512_xor_si512(two_runs(wp[4] + at + 2, wp[5] + at + 2), flip);
      const __m512i w67 = _mm512_xor_si512(two_runs(wp[6] + at + 2, wp[7] + at + 2), flip);
      __m512i s_low = _mm512_setzero_si512(), s_high = _mm512_setzero_si512(), s_act = _mm512_setzero_si512();
      for (std::size_t j = 0; j < 8; ++j) {
        const __m512i aj = _mm512_permutex2var_epi32(a01, act_idx[j], a23);
        s_act = _mm512_dpbusd_epi32(s_act, ones, aj);
        s_low = _mm512_dpbusd_epi32(s_low, _mm512_permutex2var_epi32(w01, row_idx[j], w23), aj);
        s_high = _mm512_dpbusd_epi32(s_high, _mm512_permutex2var_epi32(w45, row_idx[j], w67), aj);
      }
      s_act = _mm512_slli_epi32(s_act, 7);
      const __m512 sum_low = _mm512_cvtepi32_ps(_mm512_sub_epi32(s_low, s_act));
      const __m512 sum_high = _mm512_cvtepi32_ps(_mm512_sub_epi32(s_high, s_act));
      const __m256 dw = _mm256_cvtph_ps(_mm_setr_epi16(
          static_cast<short>(load_u16(wp[0] + at)), static_cast<short>(load_u16(wp[1] + at)),
          static_cast<short>(load_u16(wp[2] + at)), static_cast<short>(load_u16(wp[3] + at)),
          static_cast<short>(load_u16(wp[4] + at)), static_cast<short>(load_u16(wp[5] + at)),
          static_cast<short>(load_u16(wp[6] + at)), static_cast<short>(load_u16(wp[7] + at))));
      const __m128 da = _mm_cvtph_ps(_mm_setr_epi16(
          static_cast<short>(load_u16(ap[0] + at)), static_cast<short>(load_u16(ap[1] + at)),
          static_cast<short>(load_u16(ap[2] + at)), static_cast<short>(load_u16(ap[3] + at)), 0, 0, 0, 0));
      const __m512 da16 = _mm512_broadcast_f32x4(da);
      const __m512 dw16 = _mm512_castps256_ps512(dw);
      // acc + S * (dw * da), as the reference.
      const __m512 d_low = _mm512_mul_ps(_mm512_permutexvar_ps(low_scale, dw16), da16);
      const __m512 d_high = _mm512_mul_ps(_mm512_permutexvar_ps(high_scale, dw16), da16);
      acc_low = _mm512_add_ps(acc_low, _mm512_mul_ps(sum_low, d_low));
      acc_high = _mm512_add_ps(acc_high, _mm512_mul_ps(sum_high, d_high));
    }
    alignas(64) float out[2][16];
    _mm512_store_ps(out[0], acc_low);
    _mm512_store_ps(out[1], acc_high);
    for (std::size_t r = 0; r < tile_rows && r0 + r < rows; ++r) {
      for (std::size_t i = 0; i < 4; ++i) y[i * ldy + r0 + r] = out[r / 4][(r % 4) * 4 + i];
    }
  }
}

}  // namespace tensor::quant::detail::x86

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
