// AVX-512 (BW, VBMI, VNNI) dot products of the 32-element block types.
//
// Four blocks share a register: a two-register byte permutation (vpermt2b)
// gathers their quants (and scales) out of the packed block stream, vpdpbusd
// forms the products, and each 128-bit lane ends up holding one block's
// partial sums. The activation side of a group of eight blocks is prepared
// once and used by up to eight weight rows, whose running sums advance
// together in the lanes of one vector (each row still adds its block terms
// one after the other, in order). Integer sums are exact and the f32 steps
// are the reference's, so the results equal the scalar reference bit for bit.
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
#include "tensor/quant/detail/block32_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

enum class Levels { Nibbles, Nibbles5, Bytes };

// Per family: block sizes, where the fields sit, how levels are formed, the
// offset subtracted from unsigned levels (as a shift: sum (q - 2^s) a), and
// the per-block f32 term from the exact sum s and the scale fields.
struct FamQ4_0 {
  static constexpr std::size_t w_bytes = 18, a_bytes = 34, qs = 2, qh = 0;
  static constexpr Levels levels = Levels::Nibbles;
  static constexpr int offset_shift = 3;  // q - 8
  static __m256 term(__m256 s, __m256 dw, __m256, __m256 da, __m256) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(s, dw), da);
  }
};
struct FamQ4_1 {
  static constexpr std::size_t w_bytes = 20, a_bytes = 36, qs = 4, qh = 0;
  static constexpr Levels levels = Levels::Nibbles;
  static constexpr int offset_shift = -1;
  static __m256 term(__m256 s, __m256 dw, __m256 mw, __m256 da, __m256 sa) noexcept {
    return _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(dw, da), s), _mm256_mul_ps(mw, sa));
  }
};
struct FamQ5_0 {
  static constexpr std::size_t w_bytes = 22, a_bytes = 34, qs = 6, qh = 2;
  static constexpr Levels levels = Levels::Nibbles5;
  static constexpr int offset_shift = 4;  // q - 16
  static __m256 term(__m256 s, __m256 dw, __m256, __m256 da, __m256) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(dw, da), s);
  }
};
struct FamQ5_1 {
  static constexpr std::size_t w_bytes = 24, a_bytes = 36, qs = 8, qh = 4;
  static constexpr Levels levels = Levels::Nibbles5;
  static constexpr int offset_shift = -1;
  static __m256 term(__m256 s, __m256 dw, __m256 mw, __m256 da, __m256 sa) noexcept {
    return FamQ4_1::term(s, dw, mw, da, sa);
  }
};
// Q8: signed quants made unsigned by flipping the top bit (q + 128).
struct FamQ8_0 {
  static constexpr std::size_t w_bytes = 34, a_bytes = 34, qs = 2, qh = 0;
  static constexpr Levels levels = Levels::Bytes;
  static constexpr int offset_shift = 7;
  static __m256 term(__m256 s, __m256 dw, __m256, __m256 da, __m256) noexcept {
    return _mm256_mul_ps(s, _mm256_mul_ps(dw, da));
  }
};
struct FamQ8_1 {
  static constexpr std::size_t w_bytes = 36, a_bytes = 36, qs = 4, qh = 0;
  static constexpr Levels levels = Levels::Bytes;
  static constexpr int offset_shift = 7;
  static __m256 term(__m256 s, __m256 dw, __m256 mw, __m256 da, __m256 sa) noexcept {
    return FamQ8_0::term(s, dw, mw, da, sa);
  }
};

// ---- gathering four blocks ------------------------------------------------

// A 128-byte window of the block stream as two registers, reading only the
// `valid` bytes that exist (the rest are zero): never past a row's end.
struct Window {
  __m512i lo, hi;
};

// Full: the caller knows that 128 bytes exist (no length checks in the loop).
template <bool Full = false>
inline Window load_window(const std::uint8_t* p, std::size_t valid) noexcept {
  if (Full || valid >= 128) return {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64)};
  const std::size_t first = valid < 64 ? valid : 64;
  const std::size_t second = valid - first;
  return {_mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(first)), p),
          _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(second)), p + 64)};
}

inline __m512i pick(const Window& w, const __m512i& idx) noexcept {
  return _mm512_permutex2var_epi8(w.lo, idx, w.hi);
}

// Byte permutations over a window that starts at the first of four blocks
// (of `stride` bytes) plus `start`: 16 bytes per block at `field`, or the
// 2-byte fields at `f0` (bytes 0-7 of the result) and `f1` (bytes 8-15), or
// the four 4-byte fields at `f0`.
constexpr std::array<std::uint8_t, 64> quants16(std::size_t stride, std::size_t field, std::size_t start) {
  std::array<std::uint8_t, 64> idx{};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t j = 0; j < 16; ++j) idx[16 * k + j] = static_cast<std::uint8_t>(stride * k + field + j - start);
  }
  return idx;
}

constexpr std::array<std::uint8_t, 64> halves(std::size_t stride, std::size_t f0, std::size_t f1) {
  std::array<std::uint8_t, 64> idx{};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t j = 0; j < 2; ++j) {
      idx[2 * k + j] = static_cast<std::uint8_t>(stride * k + f0 + j);
      idx[8 + 2 * k + j] = static_cast<std::uint8_t>(stride * k + f1 + j);
    }
  }
  return idx;
}

// Byte 16k + j takes the byte of block k's high-bit word that holds bit
// `first_bit` + j (tested against bit_of_byte below).
constexpr std::array<std::uint8_t, 64> bit_bytes(std::size_t stride, std::size_t qh, std::size_t first_bit) {
  std::array<std::uint8_t, 64> idx{};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t j = 0; j < 16; ++j) idx[16 * k + j] = static_cast<std::uint8_t>(stride * k + qh + (first_bit + j) / 8);
  }
  return idx;
}

// 1 << (j % 8) in byte j.
inline __m512i bit_of_byte() noexcept { return _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull)); }

inline __m512i load_idx(const std::array<std::uint8_t, 64>& idx) noexcept { return _mm512_loadu_si512(idx.data()); }

// Bytes 16 + 0..127 of the Q8 stream hold the second halves of four blocks' quants.
inline constexpr std::size_t second_window = 16;

// The quants of four Q8 blocks as first halves (elements 0-15 of each block
// in its 128-bit lane) and second halves (elements 16-31).
// (Constructors are written out throughout: implicit ones would not carry
// the file's target options in a portable build.)
template <std::size_t Stride, std::size_t Field>
struct Q8Quads {
  static constexpr auto first_table = quants16(Stride, Field, 0);
  static constexpr auto second_table = quants16(Stride, Field + 16, second_window);
  __m512i first_idx;
  __m512i second_idx;

  // The fourth block's second half lies past the window at p; the first
  // three's lie in it. With the whole stream present (Full), those three are
  // picked from the window and the fourth's 16 bytes are inserted: one load
  // of 16 bytes instead of a second window of two 64-byte loads, which
  // nearly always straddle cache lines. Weights streamed from memory, as a
  // model's are: q8_0 2-10% faster on one thread (in cache, where the insert
  // costs more than the loads it saves, about 4% slower).
  static constexpr auto second_in_window_table = quants16(Stride, Field + 16, 0);
  static constexpr std::size_t fourth_second = 3 * Stride + Field + 16;
  static_assert(fourth_second - Stride + 16 <= 128, "the first three second halves lie in the window");
  __m512i second_in_window_idx;

  Q8Quads() noexcept
      : first_idx(load_idx(first_table)),
        second_idx(load_idx(second_table)),
        second_in_window_idx(load_idx(second_in_window_table)) {}

  // win: the window at p.
  template <bool Full = false>
  void get(const std::uint8_t* p, const Window& win, std::size_t valid, __m512i& first,
           __m512i& second) const noexcept {
    first = pick(win, first_idx);
    if constexpr (Full) {
      second = _mm512_inserti32x4(pick(win, second_in_window_idx), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + fourth_second)), 3);
    } else {
      const std::size_t rest = valid > second_window ? valid - second_window : 0;
      second = pick(load_window<Full>(p + second_window, rest), second_idx);
    }
  }
};

// The scale fields (d and the one after it) of eight blocks from the windows
// of their two groups: first as floats, second as floats.
inline void fields8(__m512i g0, __m512i g1, __m256& first, __m256& second) noexcept {
  const __m128i a = _mm512_castsi512_si128(g0), b = _mm512_castsi512_si128(g1);
  first = _mm256_cvtph_ps(_mm_unpacklo_epi64(a, b));
  second = _mm256_cvtph_ps(_mm_unpackhi_epi64(a, b));
}

// Eight block sums from the dword sums of two groups of four blocks (one
// block per 128-bit lane): the two groups' lanes summed side by side, lane
// k ending with block k's sum in dword 0 and block k + 4's in dword 2.
inline __m256i block_sums8(__m512i g0, __m512i g1) noexcept {
  const __m512i s = _mm512_add_epi32(_mm512_unpacklo_epi64(g0, g1), _mm512_unpackhi_epi64(g0, g1));
  const __m512i t = _mm512_add_epi32(s, _mm512_shuffle_epi32(s, _MM_PERM_CDAB));
  const __m512i take = _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_castsi512_si256(_mm512_permutexvar_epi32(take, t));
}

// ---- the activation side of eight blocks, shared by every row ---------------

template <class F>
struct Activation {
  __m512i first[2], second[2];  // quants of groups 0 and 1
  __m512i offset[2];            // per-dword activation sums << offset_shift
  __m256 d, s;                  // scale and (Q8_1) sum fields

  Activation() noexcept {}  // filled by ActivationReader::read
};

template <class F>
struct ActivationReader {
  static constexpr auto fields_table = halves(F::a_bytes, 0, 2);
  Q8Quads<F::a_bytes, F::a_bytes == 34 ? 2 : 4> quads;
  __m512i fields_idx;

  ActivationReader() noexcept : fields_idx(load_idx(fields_table)) {}

  void read(const std::uint8_t* a, std::size_t valid, Activation<F>& out) const noexcept {
    __m512i f[2];
    for (std::size_t g = 0; g < 2; ++g) {
      const std::size_t at = 4 * F::a_bytes * g;
      const std::size_t rest = valid > at ? valid - at : 0;
      const Window win = load_window(a + at, rest);
      quads.get(a + at, win, rest, out.first[g], out.second[g]);
      f[g] = pick(win, fields_idx);
      if constexpr (F::offset_shift >= 0) {
        const __m512i ones = _mm512_set1_epi8(1);
        const __m512i sum = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, out.first[g]),
                                                ones, out.second[g]);
        out.offset[g] = _mm512_slli_epi32(sum, F::offset_shift);
      }
    }
    fields8(f[0], f[1], out.d, out.s);
  }
};

// ---- the weight side --------------------------------------------------------

template <class F>
struct WeightReader {
  static constexpr auto qs_table = quants16(F::w_bytes, F::qs, 0);
  static constexpr auto qh_first_table = bit_bytes(F::w_bytes, F::qh, 0);
  static constexpr auto qh_second_table = bit_bytes(F::w_bytes, F::qh, 16);
  static constexpr auto fields_table = halves(F::w_bytes, 0, 2);
  __m512i qs_idx;
  __m512i qh_first_idx;
  __m512i qh_second_idx;
  __m512i fields_idx;
  Q8Quads<F::w_bytes, F::qs> q8;

  WeightReader() noexcept
      : qs_idx(load_idx(qs_table)),
        qh_first_idx(load_idx(qh_first_table)),
        qh_second_idx(load_idx(qh_second_table)),
        fields_idx(load_idx(fields_table)) {}

  // The f32 terms of eight blocks of one row (lanes past the row's blocks
  // are meaningless); `valid` bytes of the row remain from w on, at least
  // full_bytes when Full.
  static constexpr std::size_t full_bytes = 4 * F::w_bytes + second_window + 128;
  template <bool Full>
  __m256 terms(const std::uint8_t* w, std::size_t valid, const Activation<F>& act) const noexcept {
    __m512i sums[2], f[2];
    for (std::size_t g = 0; g < 2; ++g) {
      const std::size_t at = 4 * F::w_bytes * g;
      const std::size_t rest = valid > at ? valid - at : 0;
      __m512i first, second;
      const Window win = load_window<Full>(w + at, rest);
      if constexpr (F::levels == Levels::Bytes) {
        q8.template get<Full>(w + at, win, rest, first, second);
        const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
        first = _mm512_xor_si512(first, flip);
        second = _mm512_xor_si512(second, flip);
      } else {
        const __m512i q = pick(win, qs_idx);
        const __m512i low4 = _mm512_set1_epi8(0x0F);
        first = _mm512_and_si512(q, low4);
        second = _mm512_and_si512(_mm512_srli_epi16(q, 4), low4);
        if constexpr (F::levels == Levels::Nibbles5) {
          // Fifth bits: bit j of each block's word for element j (first
          // halves j < 16, second halves j >= 16), spread to one byte each.
          const __m512i sixteen = _mm512_set1_epi8(16);
          const __mmask64 high_first = _mm512_test_epi8_mask(pick(win, qh_first_idx), bit_of_byte());
          const __mmask64 high_second = _mm512_test_epi8_mask(pick(win, qh_second_idx), bit_of_byte());
          first = _mm512_mask_add_epi8(first, high_first, first, sixteen);
          second = _mm512_mask_add_epi8(second, high_second, second, sixteen);
        }
      }
      __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), first, act.first[g]);
      s = _mm512_dpbusd_epi32(s, second, act.second[g]);
      if constexpr (F::offset_shift >= 0) s = _mm512_sub_epi32(s, act.offset[g]);
      sums[g] = s;
      f[g] = pick(win, fields_idx);
    }
    __m256 dw, mw;
    fields8(f[0], f[1], dw, mw);
    return F::term(_mm256_cvtepi32_ps(block_sums8(sums[0], sums[1])), dw, mw, act.d, act.s);
  }
};


// Eight rows at a time; each row's running sum is one lane of acc and takes
// its block terms one after the other. Lane j walks a run of consecutive
// rows (rows j * run to j * run + run - 1), so the eight rows read side by
// side are eight forward streams, each prefetched a fixed 1 KiB ahead along
// itself. Eight neighbouring rows at a time instead read one short stretch of
// memory in eight interleaved pieces, with the next eight rows prefetched: a
// backbone step's q8_0 products from memory on one thread took 0.90-0.93 of
// that time (9 of 9 alternating rounds; 2 or 4 KiB ahead, or a whole row
// ahead, were slower again). Which lane a row takes does not change its sum.
inline constexpr std::size_t lane_ahead_bytes = 1024;

template <class F>
void rows_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t n,
                 float* y) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const std::size_t nb = n / 32;
  const ActivationReader<F> act_reader;
  const WeightReader<F> reader;
  const std::size_t run = (rows + 7) / 8;
  for (std::size_t i = 0; i < run; ++i) {
    // Lanes 0 .. count - 1 have a row at step i of their run.
    const std::size_t count = (rows - i + run - 1) / run;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t ib = 0; ib < nb; ib += 8) {
      const std::size_t m = nb - ib < 8 ? nb - ib : 8;
      Activation<F> act;
      act_reader.read(a + ib * F::a_bytes, (nb - ib) * F::a_bytes, act);
      __m256 t[8];
      // Every pass but a row's last reads whole windows: no length checks per row.
      const bool full = (nb - ib) * F::w_bytes >= WeightReader<F>::full_bytes;
      for (std::size_t r = 0; r < 8; ++r) {
        if (r >= count) {
          t[r] = _mm256_setzero_ps();
          continue;
        }
        const std::uint8_t* wb = w + (r * run + i) * row_bytes + ib * F::w_bytes;
        if (rows > 1) {
          // Prefetches never fault; the address is formed as an integer.
          const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(wb) + lane_ahead_bytes;
          for (std::size_t off = 0; off < 8 * F::w_bytes; off += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(at + off), _MM_HINT_T0);
          }
        }
        t[r] = full ? reader.template terms<true>(wb, (nb - ib) * F::w_bytes, act)
                    : reader.template terms<false>(wb, (nb - ib) * F::w_bytes, act);
      }
      __m256 per_block[8];
      transpose8(t, per_block);
      for (std::size_t k = 0; k < m; ++k) acc = _mm256_add_ps(acc, per_block[k]);
    }
    alignas(32) float out[8];
    _mm256_store_ps(out, acc);
    for (std::size_t r = 0; r < count; ++r) y[r * run + i] = out[r];
  }
}

}  // namespace

// Only the several-rows form: for a single row the AVX2 kernel, whose running
// sum needs no transposition, is faster.
#define VTTS_QUANT_AVX512_BLOCK32(name, Fam)                                                                       \
  void dot_rows_##name##_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a,             \
                                std::size_t n, float* y) noexcept {                                                \
    rows_avx512<Fam>(w, row_bytes, rows, a, n, y);                                                                 \
  }

VTTS_QUANT_AVX512_BLOCK32(q8_0, FamQ8_0)
VTTS_QUANT_AVX512_BLOCK32(q8_1, FamQ8_1)
VTTS_QUANT_AVX512_BLOCK32(q4_0, FamQ4_0)
VTTS_QUANT_AVX512_BLOCK32(q4_1, FamQ4_1)
VTTS_QUANT_AVX512_BLOCK32(q5_0, FamQ5_0)
VTTS_QUANT_AVX512_BLOCK32(q5_1, FamQ5_1)
#undef VTTS_QUANT_AVX512_BLOCK32

static_assert(FamQ4_0::w_bytes == sizeof(BlockQ4_0) && FamQ4_1::w_bytes == sizeof(BlockQ4_1) &&
              FamQ5_0::w_bytes == sizeof(BlockQ5_0) && FamQ5_1::w_bytes == sizeof(BlockQ5_1) &&
              FamQ8_0::w_bytes == sizeof(BlockQ8_0) && FamQ8_1::w_bytes == sizeof(BlockQ8_1));

}  // namespace tensor::quant::detail::x86

VTTS_TARGET_END()
#endif
