// AVX-512 (VNNI) tile kernels of Q8_0 and Q4_0: four activation rows against
// eight weight rows per pass. Each lane of an accumulator is one (weight row, activation row)
// pair and takes its block terms one after the other, with the reference's
// f32 steps; the integer block sums are exact. So every output has the
// single-row reference's bits.
#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tensor/quant/block32.hpp"

#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_QUANT_AVX512)
#include "tensor/quant/detail/avx2_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

// Lane 4r + i of an accumulator holds weight row r (of four) against
// activation row i.
constexpr std::size_t tile_rows = 8;

using DwordTables = std::array<std::array<std::int32_t, 16>, 8>;

// Dword j of each pair's operand, picked from two registers by vpermt2d:
// `of(run, j)` is where dword j of a 32-byte run lies (0-15 the first
// register, 16-31 the second); the run is the lane's weight row (by_row) or
// activation row.
template <class Of>
constexpr DwordTables dword_tables(bool by_row, Of of) {
  DwordTables t{};
  for (std::size_t j = 0; j < 8; ++j) {
    for (std::size_t lane = 0; lane < 16; ++lane) {
      t[j][lane] = static_cast<std::int32_t>(of(by_row ? lane / 4 : lane % 4, j));
    }
  }
  return t;
}

// Runs 0-1 in the first register, 2-3 in the second, 32 bytes each.
constexpr std::size_t whole_runs(std::size_t run, std::size_t j) { return run * 8 + j; }
constexpr DwordTables act_tables = dword_tables(false, whole_runs);

inline __m512i load_table(const std::array<std::int32_t, 16>& t) noexcept { return _mm512_loadu_si512(t.data()); }

// Two 32-byte runs in one register.
inline __m512i two_runs(const std::uint8_t* p0, const std::uint8_t* p1) noexcept {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Per family: the block size, the four rows' levels as unsigned bytes in two
// registers (with the tables that pick a row's dword j out of them), the
// offset those levels carry (sum (q - 2^s) a = sum q a - 2^s sum a), and the
// reference's per-block f32 term from the exact sum s.
struct TileQ8_0 {
  static constexpr std::size_t bytes = sizeof(BlockQ8_0);
  static constexpr int offset_shift = 7;  // q + 128
  static constexpr DwordTables row_tables = dword_tables(true, whole_runs);
  static void levels(const std::uint8_t* const* wp, std::size_t at, __m512i& first, __m512i& second) noexcept {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    first = _mm512_xor_si512(two_runs(wp[0] + at + 2, wp[1] + at + 2), flip);
    second = _mm512_xor_si512(two_runs(wp[2] + at + 2, wp[3] + at + 2), flip);
  }
  static __m512 term(__m512 s, __m512 dw, __m512 da) noexcept { return _mm512_mul_ps(s, _mm512_mul_ps(dw, da)); }
};

// Low nibbles (elements 0-15) of row r in 128-bit lane r of the first
// register, high nibbles (elements 16-31) in the second.
constexpr std::size_t nibble_runs(std::size_t run, std::size_t j) {
  return j < 4 ? run * 4 + j : 16 + run * 4 + (j - 4);
}

struct TileQ4_0 {
  static constexpr std::size_t bytes = sizeof(BlockQ4_0);
  static constexpr int offset_shift = 3;  // q - 8
  static constexpr DwordTables row_tables = dword_tables(true, nibble_runs);
  static void levels(const std::uint8_t* const* wp, std::size_t at, __m512i& first, __m512i& second) noexcept {
    __m512i q = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp[0] + at + 2)));
    q = _mm512_inserti32x4(q, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp[1] + at + 2)), 1);
    q = _mm512_inserti32x4(q, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp[2] + at + 2)), 2);
    q = _mm512_inserti32x4(q, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp[3] + at + 2)), 3);
    const __m512i low4 = _mm512_set1_epi8(0x0F);
    first = _mm512_and_si512(q, low4);
    second = _mm512_and_si512(_mm512_srli_epi16(q, 4), low4);
  }
  static __m512 term(__m512 s, __m512 dw, __m512 da) noexcept { return _mm512_mul_ps(_mm512_mul_ps(s, dw), da); }
};

inline __m128i halves8(const std::uint8_t* const* p, std::size_t at) noexcept {
  return _mm_setr_epi16(static_cast<short>(load_u16(p[0] + at)), static_cast<short>(load_u16(p[1] + at)),
                        static_cast<short>(load_u16(p[2] + at)), static_cast<short>(load_u16(p[3] + at)),
                        static_cast<short>(load_u16(p[4] + at)), static_cast<short>(load_u16(p[5] + at)),
                        static_cast<short>(load_u16(p[6] + at)), static_cast<short>(load_u16(p[7] + at)));
}

template <class F>
void tile_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t a_bytes,
                 std::size_t n, float* y, std::size_t ldy) noexcept {
  constexpr std::size_t act_bytes = sizeof(BlockQ8_0);
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const std::size_t nb = n / 32;
  // Activation pointers twice over, for the eight-field scale loader.
  const std::uint8_t* ap[8] = {a, a + a_bytes, a + 2 * a_bytes, a + 3 * a_bytes,
                               a, a + a_bytes, a + 2 * a_bytes, a + 3 * a_bytes};
  __m512i row_idx[8], act_idx[8];
  for (std::size_t j = 0; j < 8; ++j) {
    row_idx[j] = load_table(F::row_tables[j]);
    act_idx[j] = load_table(act_tables[j]);
  }
  // Lane 4r + i takes row r's (low set) or row r + 4's (high set) scale.
  const __m512i low_scale = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m512i high_scale = _mm512_add_epi32(low_scale, _mm512_set1_epi32(4));
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::size_t r0 = 0; r0 < rows; r0 += tile_rows) {
    // Rows past the end repeat the last one; their lanes are not stored.
    const std::uint8_t* wp[tile_rows];
    for (std::size_t r = 0; r < tile_rows; ++r) wp[r] = w + (r0 + r < rows ? r0 + r : rows - 1) * row_bytes;
    __m512 acc_low = _mm512_setzero_ps(), acc_high = _mm512_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
      const std::size_t at = b * F::bytes, a_at = b * act_bytes;
      const __m512i a01 = two_runs(ap[0] + a_at + 2, ap[1] + a_at + 2);
      const __m512i a23 = two_runs(ap[2] + a_at + 2, ap[3] + a_at + 2);
      __m512i w_low[2], w_high[2];
      F::levels(wp, at, w_low[0], w_low[1]);
      F::levels(wp + 4, at, w_high[0], w_high[1]);
      __m512i s_low = _mm512_setzero_si512(), s_high = _mm512_setzero_si512(), s_act = _mm512_setzero_si512();
      for (std::size_t j = 0; j < 8; ++j) {
        const __m512i aj = _mm512_permutex2var_epi32(a01, act_idx[j], a23);
        s_act = _mm512_dpbusd_epi32(s_act, ones, aj);
        s_low = _mm512_dpbusd_epi32(s_low, _mm512_permutex2var_epi32(w_low[0], row_idx[j], w_low[1]), aj);
        s_high = _mm512_dpbusd_epi32(s_high, _mm512_permutex2var_epi32(w_high[0], row_idx[j], w_high[1]), aj);
      }
      s_act = _mm512_slli_epi32(s_act, F::offset_shift);
      const __m512 sum_low = _mm512_cvtepi32_ps(_mm512_sub_epi32(s_low, s_act));
      const __m512 sum_high = _mm512_cvtepi32_ps(_mm512_sub_epi32(s_high, s_act));
      const __m512 dw = _mm512_castps256_ps512(_mm256_cvtph_ps(halves8(wp, at)));
      const __m512 da = _mm512_broadcast_f32x4(_mm_cvtph_ps(halves8(ap, a_at)));
      acc_low = _mm512_add_ps(acc_low, F::term(sum_low, _mm512_permutexvar_ps(low_scale, dw), da));
      acc_high = _mm512_add_ps(acc_high, F::term(sum_high, _mm512_permutexvar_ps(high_scale, dw), da));
    }
    alignas(64) float out[2][16];
    _mm512_store_ps(out[0], acc_low);
    _mm512_store_ps(out[1], acc_high);
    for (std::size_t r = 0; r < tile_rows && r0 + r < rows; ++r) {
      for (std::size_t i = 0; i < 4; ++i) y[i * ldy + r0 + r] = out[r / 4][(r % 4) * 4 + i];
    }
  }
}

}  // namespace

void dot_tile_q8_0_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept {
  tile_avx512<TileQ8_0>(w, row_bytes, rows, a, a_bytes, n, y, ldy);
}

void dot_tile_q4_0_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept {
  tile_avx512<TileQ4_0>(w, row_bytes, rows, a, a_bytes, n, y, ldy);
}

}  // namespace tensor::quant::detail::x86

VTTS_TARGET_END()
#endif
