// AVX-512 (BW, VBMI, VNNI) dot products of the 256-element types against
// Q8_K. For the K types a byte permutation (vpermb) of weights and
// activations puts elements of one sub-block and one lane side by side, so
// that maddubs forms per-lane pair sums and vpdpwssd applies the sub-block
// scales: the integer lane sums are exactly the published ones, and the f32
// steps are the reference's, so the results equal it bit for bit.
#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "tensor/quant/q4_k.hpp"
#include "tensor/quant/q5_k.hpp"
#include "tensor/quant/q6_k.hpp"
#include "tensor/quant/q8_k.hpp"

#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_QUANT_AVX512)
#include "tensor/quant/detail/avx2_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

constexpr std::size_t a_qs = 4;       // Q8_K: qs after the f32 d
constexpr std::size_t a_bsums = 260;  // Q8_K: 16 int16 block sums

inline __m512i loadu512(const std::uint8_t* p) noexcept { return _mm512_loadu_si512(p); }

// x in the low half, zeros above. (Masked forms throughout: GCC 12 warns
// about the undefined source that the unmasked insert and cast use.)
inline __m512i widen(__m256i x) noexcept { return _mm512_maskz_broadcast_i64x4(0x0F, x); }

// lo in the low half, hi in the high half.
inline __m512i combine(__m256i lo, __m256i hi) noexcept { return _mm512_mask_broadcast_i64x4(widen(lo), 0xF0, hi); }

// Byte order for 64 elements of two 32-element sub-blocks (Q4_K, Q5_K):
// dword d holds elements l, l + 8, l + 16, l + 24 (l = d % 8) of sub-block d / 8.
inline __m512i order_32x2() noexcept {
  alignas(64) std::uint8_t idx[64];
  for (int d = 0; d < 16; ++d) {
    for (int j = 0; j < 4; ++j) idx[4 * d + j] = static_cast<std::uint8_t>(32 * (d / 8) + d % 8 + 8 * j);
  }
  return _mm512_load_si512(idx);
}

// Byte order for 64 elements of four 16-element sub-blocks (Q6_K): dword d
// holds elements l, l + 8 (l = d % 8) of sub-block 2p and then of 2p + 1, p = d / 8.
inline __m512i order_16x4() noexcept {
  alignas(64) std::uint8_t idx[64];
  for (int d = 0; d < 16; ++d) {
    const int l = d % 8, p = d / 8;
    idx[4 * d + 0] = static_cast<std::uint8_t>(16 * (2 * p) + l);
    idx[4 * d + 1] = static_cast<std::uint8_t>(16 * (2 * p) + l + 8);
    idx[4 * d + 2] = static_cast<std::uint8_t>(16 * (2 * p + 1) + l);
    idx[4 * d + 3] = static_cast<std::uint8_t>(16 * (2 * p + 1) + l + 8);
  }
  return _mm512_load_si512(idx);
}

// Word indices picking, from 16 int16 scales, scale `first` for words 0-15 and
// `second` for words 16-31 (the two 16-bit slots of dwords 0-7 and 8-15).
inline __m512i pick_words(int first, int second) noexcept {
  return combine(_mm256_set1_epi16(static_cast<short>(first)), _mm256_set1_epi16(static_cast<short>(second)));
}

// Word indices for Q6_K registers whose four sub-blocks start at `base`: the
// slots of dword d take sub-blocks base + 2 (d / 8) and base + 2 (d / 8) + 1.
inline __m512i pick_words_16x4(int base) noexcept {
  alignas(64) std::int16_t idx[32];
  for (int w = 0; w < 32; ++w) idx[w] = static_cast<std::int16_t>(base + 2 * (w / 16) + w % 2);
  return _mm512_load_si512(idx);
}

// Lane sums held as 16 int32: dword d belongs to lane d % 8.
inline __m256i fold_lanes(__m512i acc) noexcept {
  return _mm256_add_epi32(_mm512_castsi512_si256(acc), _mm512_extracti64x4_epi64(acc, 1));
}

// vpermt2b indices that take chunk `second` (0 or 1) of a 64-byte qs load
// from its low nibbles (first operand) and high nibbles (second operand), in
// the order of order_32x2: element e of the chunk is low nibble 32 * second + e
// for e < 32 and high nibble 32 * second + e - 32 otherwise.
inline __m512i order_nibbles(int second) noexcept {
  alignas(64) std::uint8_t idx[64];
  for (int d = 0; d < 16; ++d) {
    for (int j = 0; j < 4; ++j) {
      const int e = 32 * (d / 8) + d % 8 + 8 * j;
      idx[4 * d + j] = static_cast<std::uint8_t>(e < 32 ? 32 * second + e : 64 + 32 * second + e - 32);
    }
  }
  return _mm512_load_si512(idx);
}

// Q4_K and Q5_K share everything but the fifth bit.
template <bool FiveBit>
float dot_scale_min_avx512(const void* wv, const void* av, std::size_t n) noexcept {
  constexpr std::size_t w_bytes = FiveBit ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
  constexpr std::size_t qs_at = FiveBit ? 48 : 16;
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const __m512i order = order_32x2();
  const __m512i nibbles[2] = {order_nibbles(0), order_nibbles(1)};
  const __m512i pick[4] = {pick_words(0, 1), pick_words(2, 3), pick_words(4, 5), pick_words(6, 7)};
  // Chunk c: bit 2c of qh[l] for its first 32 elements, bit 2c + 1 for the rest.
  __m512i bit[4];
  for (int c = 0; c < 4; ++c) {
    bit[c] = combine(_mm256_set1_epi8(static_cast<char>(1 << (2 * c))), _mm256_set1_epi8(static_cast<char>(2 << (2 * c))));
  }
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i sixteen = _mm512_set1_epi8(16);
  __m256 lanes = _mm256_setzero_ps();
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / super_block_elems; ++i, w += w_bytes, a += sizeof(BlockQ8_K)) {
    const __m256i scales_mins = unpack_scales_mins(w + 4);
    const __m512i scales = widen(scales_mins);
    __m512i qh = _mm512_setzero_si512();
    if constexpr (FiveBit) qh = _mm512_permutexvar_epi8(order, _mm512_broadcast_i64x4(loadu256(w + 16)));
    __m512i sums = _mm512_setzero_si512();
    for (int p = 0; p < 2; ++p) {
      const __m512i q = loadu512(w + qs_at + 64 * p);  // chunks 2p and 2p + 1
      const __m512i lo = _mm512_and_si512(q, low4);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(q, 4), low4);
      for (int second = 0; second < 2; ++second) {
        const int c = 2 * p + second;
        __m512i levels = _mm512_permutex2var_epi8(lo, nibbles[second], hi);
        if constexpr (FiveBit) levels = _mm512_mask_add_epi8(levels, _mm512_test_epi8_mask(qh, bit[c]), levels, sixteen);
        const __m512i act = _mm512_permutexvar_epi8(order, loadu512(a + a_qs + 64 * c));
        sums = _mm512_dpwssd_epi32(sums, _mm512_maddubs_epi16(levels, act), _mm512_permutexvar_epi16(pick[c], scales));
      }
    }
    const float da = load_f32(a);
    // d and dmin, the block's first two fp16 fields.
    const __m128 d_dmin = _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(load_u32(w))));
    lanes = add_lanes(lanes, _mm_cvtss_f32(d_dmin) * da, fold_lanes(sums));
    acc -= (_mm_cvtss_f32(_mm_movehdup_ps(d_dmin)) * da) * static_cast<float>(mins_dot(scales_mins, a + a_bsums));
  }
  return add_lanes_in_order(acc, lanes);
}

// ---- several rows at once ---------------------------------------------------
//
// Up to four weight rows share each super-block's activation work (the byte
// permutations, block sums and scale); every row keeps its own lanes and
// accumulator and adds its terms exactly as the single-row kernel does, so a
// row's bits do not depend on the rows beside it.

inline constexpr std::size_t k_rows = 4;

// The block `ahead` bytes past p (prefetch_distance of a group), into the
// first-level cache. Prefetches never fault, so addresses past the matrix
// are harmless; they are formed as integers, not as pointers past the rows.
template <std::size_t Bytes>
inline void prefetch_block(const std::uint8_t* p, std::size_t ahead) noexcept {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) + ahead;
  for (std::size_t off = 0; off < Bytes; off += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(at + off), _MM_HINT_T0);
  }
}

// Row pointers of a group of R rows; `count` of them real, the others repeat
// the last real row (read but never stored).
template <std::size_t R>
inline void group_rows(const std::uint8_t* w, std::size_t row_bytes, std::size_t count,
                       const std::uint8_t* (&p)[R]) noexcept {
  for (std::size_t r = 0; r < R; ++r) p[r] = w + (r < count ? r : count - 1) * row_bytes;
}

// The first 16 bytes of four rows' blocks (d, dmin and the 12 packed scales
// and mins), row r's in 128-bit lane r: one load a row for both.
inline __m512i heads4(const std::uint8_t* const (&p)[k_rows]) noexcept {
  __m512i v = _mm512_castsi128_si512(loadu128(p[0]));
  v = _mm512_inserti32x4(v, loadu128(p[1]), 1);
  v = _mm512_inserti32x4(v, loadu128(p[2]), 2);
  return _mm512_inserti32x4(v, loadu128(p[3]), 3);
}

// The (d, dmin) fp16 pairs of heads4 as floats: d of row r in element 2r, dmin in 2r + 1.
inline __m256 d_dmin4(__m512i heads) noexcept {
  const __m512i take = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm256_cvtph_ps(_mm512_castsi512_si128(_mm512_permutexvar_epi32(take, heads)));
}

// The packed scales and mins of heads4 (bytes 4-15 of each lane), unpacked
// as unpack_scales_mins does, lane r of the result holding row r's 16 bytes:
// scales 0-7, then mins 0-7.
inline __m512i unpack_scales_mins4(__m512i heads) noexcept {
  const auto lanes4 = [](__m128i x) { return _mm512_broadcast_i32x4(x); };
  const __m512i a =
      _mm512_shuffle_epi8(heads, lanes4(_mm_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15)));
  const __m512i b =
      _mm512_shuffle_epi8(heads, lanes4(_mm_setr_epi8(-1, -1, -1, -1, 4, 5, 6, 7, -1, -1, -1, -1, 8, 9, 10, 11)));
  const __m512i low =
      _mm512_and_si512(a, lanes4(_mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0)));
  const __m512i high_nibble = _mm512_and_si512(
      _mm512_srli_epi16(a, 4), lanes4(_mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15)));
  const __m512i top = _mm512_and_si512(_mm512_srli_epi16(b, 2), _mm512_set1_epi8(0x30));
  return _mm512_or_si512(_mm512_or_si512(low, high_nibble), top);
}

// Registers of the several-rows kernel. Half p of a super-block (sub-blocks
// 4p..4p+3) goes into two registers X and Y: dword d (h = d / 8, l = d % 8)
// holds elements l, l + 8 (X) or l + 16, l + 24 (Y) of sub-block 4p + 2h in
// its first word and of sub-block 4p + 2h + 1 in its second, all of lane l.
// maddubs of X and of Y then leave every word with one sub-block's pair sums,
// so X's and Y's words add exactly in int16 (|sum| <= 4 * 31 * 127) and one
// madd per half applies the scales: two scale registers and two madds per
// super-block instead of four of each.

// vpermt2b indices into the 128 activation bytes of a half: X (second = 0) or Y.
inline __m512i xy_act_index(int second) noexcept {
  alignas(64) std::uint8_t idx[64];
  for (int d = 0; d < 16; ++d) {
    const int h = d / 8, l = d % 8 + 16 * second;
    idx[4 * d + 0] = static_cast<std::uint8_t>(64 * h + l);
    idx[4 * d + 1] = static_cast<std::uint8_t>(64 * h + l + 8);
    idx[4 * d + 2] = static_cast<std::uint8_t>(64 * h + 32 + l);
    idx[4 * d + 3] = static_cast<std::uint8_t>(64 * h + 32 + l + 8);
  }
  return _mm512_load_si512(idx);
}

// vpermt2b indices into a half's 64 qs bytes split into low nibbles (first
// operand: sub-blocks 4p, 4p + 2) and high nibbles (second: 4p + 1, 4p + 3).
inline __m512i xy_nibble_index(int second) noexcept {
  alignas(64) std::uint8_t idx[64];
  for (int d = 0; d < 16; ++d) {
    const int h = d / 8, l = d % 8 + 16 * second;
    idx[4 * d + 0] = static_cast<std::uint8_t>(32 * h + l);
    idx[4 * d + 1] = static_cast<std::uint8_t>(32 * h + l + 8);
    idx[4 * d + 2] = static_cast<std::uint8_t>(64 + 32 * h + l);
    idx[4 * d + 3] = static_cast<std::uint8_t>(64 + 32 * h + l + 8);
  }
  return _mm512_load_si512(idx);
}

// Q5_K: vpermb indices into the 32 qh bytes (in both halves) giving each
// element of X (second = 0) or Y its qh byte; and the bit of that byte that
// belongs to the element's sub-block (bit s for sub-block s) in half p.
inline __m512i xy_qh_index(int second) noexcept {
  alignas(64) std::uint8_t idx[64];
  for (int d = 0; d < 16; ++d) {
    const int l = d % 8 + 16 * second;
    idx[4 * d + 0] = idx[4 * d + 2] = static_cast<std::uint8_t>(l);
    idx[4 * d + 1] = idx[4 * d + 3] = static_cast<std::uint8_t>(l + 8);
  }
  return _mm512_load_si512(idx);
}

inline __m512i xy_qh_bits(int p) noexcept {
  alignas(64) std::uint8_t bits[64];
  for (int d = 0; d < 16; ++d) {
    const int s = 4 * p + 2 * (d / 8);
    bits[4 * d + 0] = bits[4 * d + 1] = static_cast<std::uint8_t>(1 << s);
    bits[4 * d + 2] = bits[4 * d + 3] = static_cast<std::uint8_t>(1 << (s + 1));
  }
  return _mm512_load_si512(bits);
}

// Word indices taking half p's scales out of a two-row register of 16-bit
// scales and mins (the even row's in words 0-15, the odd row's in 16-31):
// dwords 0-7 (sc[4p], sc[4p + 1]), dwords 8-15 (sc[4p + 2], sc[4p + 3]).
inline __m512i xy_scale_index(int p, int odd) noexcept {
  alignas(64) std::int16_t idx[32];
  for (int w = 0; w < 32; ++w) idx[w] = static_cast<std::int16_t>(16 * odd + 4 * p + 2 * (w / 16) + w % 2);
  return _mm512_load_si512(idx);
}

// One q4_K/q5_K super-block of a row against the activation's permuted bytes
// (act[half][X, Y]): its 32-bit sums of products weighted by the row's
// scales (`scales`: the two-row register of 16-bit scales and mins, `odd`
// the row's place in it). Both row kernels decode blocks this way.
template <bool FiveBit>
struct ScaleMinBlocks {
  static constexpr std::size_t qs_at = FiveBit ? 48 : 16;
  __m512i nibble_index[2], pick[2][2], low4, qh_index[2], qh_bits[2], sixteen;

  // A constructor, not member initialisers: only functions take the file's
  // instruction-set attribute under clang.
  ScaleMinBlocks() noexcept
      : nibble_index{xy_nibble_index(0), xy_nibble_index(1)},
        pick{{xy_scale_index(0, 0), xy_scale_index(1, 0)}, {xy_scale_index(0, 1), xy_scale_index(1, 1)}},
        low4(_mm512_set1_epi8(0x0F)),
        qh_index{xy_qh_index(0), xy_qh_index(1)},
        qh_bits{xy_qh_bits(0), xy_qh_bits(1)},
        sixteen(_mm512_set1_epi8(16)) {}

  [[gnu::always_inline]] inline __m512i sum(const std::uint8_t* b, const __m512i (&act)[2][2], __m512i scales,
                                            std::size_t odd) const noexcept {
    [[maybe_unused]] __m512i qh[2];
    if constexpr (FiveBit) {
      const __m512i bytes = _mm512_broadcast_i64x4(loadu256(b + 16));
      qh[0] = _mm512_permutexvar_epi8(qh_index[0], bytes);
      qh[1] = _mm512_permutexvar_epi8(qh_index[1], bytes);
    }
    __m512i words[2];
    for (int p = 0; p < 2; ++p) {
      const __m512i bits = loadu512(b + qs_at + 64 * p);
      const __m512i lo = _mm512_and_si512(bits, low4);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(bits, 4), low4);
      __m512i x = _mm512_permutex2var_epi8(lo, nibble_index[0], hi);
      __m512i x2 = _mm512_permutex2var_epi8(lo, nibble_index[1], hi);
      if constexpr (FiveBit) {
        x = _mm512_mask_add_epi8(x, _mm512_test_epi8_mask(qh[0], qh_bits[p]), x, sixteen);
        x2 = _mm512_mask_add_epi8(x2, _mm512_test_epi8_mask(qh[1], qh_bits[p]), x2, sixteen);
      }
      words[p] = _mm512_add_epi16(_mm512_maddubs_epi16(x, act[p][0]), _mm512_maddubs_epi16(x2, act[p][1]));
    }
    return _mm512_dpwssd_epi32(_mm512_madd_epi16(words[0], _mm512_permutexvar_epi16(pick[odd][0], scales)), words[1],
                               _mm512_permutexvar_epi16(pick[odd][1], scales));
  }
};

template <bool FiveBit>
void rows_scale_min_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t n,
                           float* y) noexcept {
  constexpr std::size_t w_bytes = FiveBit ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
  const __m512i act_index[2] = {xy_act_index(0), xy_act_index(1)};
  const ScaleMinBlocks<FiveBit> blocks;
  const __m256i take_odd = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  // dd of rows 2p (low half) and 2p + 1 (high half) out of `scaled`.
  const __m512i take_dd[2] = {combine(_mm256_set1_epi32(0), _mm256_set1_epi32(2)),
                              combine(_mm256_set1_epi32(4), _mm256_set1_epi32(6))};
  // Dwords 4-7 (an even row's mins) and 12-15 (an odd row's) of a pair's
  // mins products, for pairs 0 and 1: row r's four in 128-bit lane r.
  const __m512i take_mins = _mm512_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  const __m512i take_row_sums = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const std::size_t ahead = prefetch_distance(k_rows * row_bytes);
  for (std::size_t r0 = 0; r0 < rows; r0 += k_rows) {
    const std::size_t count = rows - r0 < k_rows ? rows - r0 : k_rows;
    const std::uint8_t* w[k_rows];
    group_rows(static_cast<const std::uint8_t*>(wv) + r0 * row_bytes, row_bytes, count, w);
    const auto* a = static_cast<const std::uint8_t*>(av);
    // Rows 2p and 2p + 1 in the low and high halves of lanes[p].
    __m512 lanes[k_rows / 2];
    for (auto& l : lanes) l = _mm512_setzero_ps();
    __m128 acc = _mm_setzero_ps();  // element r: row r's accumulator
    for (std::size_t i = 0; i < n / super_block_elems; ++i, a += sizeof(BlockQ8_K)) {
      __m512i act[2][2];  // [half][X, Y]
      for (int p = 0; p < 2; ++p) {
        const __m512i first = loadu512(a + a_qs + 128 * p), second = loadu512(a + a_qs + 128 * p + 64);
        act[p][0] = _mm512_permutex2var_epi8(first, act_index[0], second);
        act[p][1] = _mm512_permutex2var_epi8(first, act_index[1], second);
      }
      // The activation's sums of sub-block pairs, beside the mins of either row of a pair.
      const __m512i pair_sums =
          _mm512_maskz_broadcast_i32x4(0xF0F0, _mm_hadd_epi16(loadu128(a + a_bsums), loadu128(a + a_bsums + 16)));
      const __m256 da = _mm256_set1_ps(load_f32(a));
      // dd (even elements) and dm (odd) of every row: f16 field times da, as the reference.
      const __m512i heads = heads4(w);
      const __m256 scaled = _mm256_mul_ps(d_dmin4(heads), da);
      // Rows 0 and 1 (words 0-15, 16-31), rows 2 and 3: scales, then mins.
      const __m512i packed = unpack_scales_mins4(heads);
      const __m512i scales_mins[2] = {_mm512_cvtepu8_epi16(_mm512_castsi512_si256(packed)),
                                      _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(packed, 1))};
      __m512i sums[k_rows];
      for (std::size_t r = 0; r < k_rows; ++r) {
        const std::uint8_t* b = w[r];
        if (count > 1) prefetch_block<w_bytes>(b, ahead);
        sums[r] = blocks.sum(b, act, scales_mins[r / 2], r % 2);
        w[r] = b + w_bytes;
      }
      __m512i mins[2];
      for (std::size_t pr = 0; pr < k_rows / 2; ++pr) {
        // Each row's lane sums (dwords d and d + 8 are lane d % 8), the two
        // rows side by side; then each lane's f32 step, as the single-row kernel.
        const __m512i folded = _mm512_add_epi32(_mm512_shuffle_i64x2(sums[2 * pr], sums[2 * pr + 1], 0x44),
                                                _mm512_shuffle_i64x2(sums[2 * pr], sums[2 * pr + 1], 0xEE));
        const __m512 dd = _mm512_permutexvar_ps(take_dd[pr], _mm512_castsi512_ps(widen(_mm256_castps_si256(scaled))));
        lanes[pr] = _mm512_add_ps(lanes[pr], _mm512_mul_ps(dd, _mm512_cvtepi32_ps(folded)));
        mins[pr] = _mm512_madd_epi16(scales_mins[pr], pair_sums);
      }
      // Row r's four mins products in 128-bit lane r, summed within the lane.
      __m512i m = _mm512_permutex2var_epi32(mins[0], take_mins, mins[1]);
      m = _mm512_add_epi32(m, _mm512_shuffle_epi32(m, _MM_PERM_BADC));
      m = _mm512_add_epi32(m, _mm512_shuffle_epi32(m, _MM_PERM_CDAB));
      const __m128i row_mins = _mm512_castsi512_si128(_mm512_permutexvar_epi32(take_row_sums, m));
      const __m128 dm = _mm256_castps256_ps128(_mm256_permutexvar_ps(take_odd, scaled));
      acc = _mm_sub_ps(acc, _mm_mul_ps(dm, _mm_cvtepi32_ps(row_mins)));
    }
    alignas(16) float accs[k_rows];
    _mm_store_ps(accs, acc);
    for (std::size_t r = 0; r < count; ++r) {
      const __m512 pair = lanes[r / 2];
      y[r0 + r] = add_lanes_in_order(accs[r], r % 2 == 0 ? _mm512_castps512_ps256(pair) : _mm512_extractf32x8_ps(pair, 1));
    }
  }
}

// ---- rows one after another ------------------------------------------------
//
// The same sums with the weights read in address order: a row's super-blocks
// four at a time, then the next row. Four rows side by side read four short
// streams a row apart, which the hardware prefetchers do not follow (a
// backbone step's q4_K products streamed from memory on one thread took
// about 1.4x as long as a plain read of their bytes, and barely less with
// the arithmetic left out). The activation's permuted bytes, pair sums and
// scale are prepared once a call; four blocks of one row then fill the
// places of the four rows above (heads4 and its unpacking unchanged), and
// each block's f32 steps are taken in block order, as the reference does.

// Activation of up to four blocks, laid out for the four-block step.
struct alignas(64) ActQuad {
  __m512i act[k_rows][2][2];  // [block][half][X, Y]
  __m512i pair_sums[2];       // blocks 2pr (128-bit lane 1) and 2pr + 1 (lane 3)
  __m256 da;                  // scale of block k in elements 2k and 2k + 1
};

// Activations of up to this many super-blocks (16384 elements) fit the
// prepared form (about 19 KiB on the stack); longer rows take rows_scale_min_avx512.
inline constexpr std::size_t k_ordered_quads = 16;

// Prefetch distance along the weights (the rows lie one after another, so
// this runs on into the next rows): the hardware prefetchers alone left a
// step's q4_K products streamed from memory about 15% slower. 6 KiB, not
// more: the lines fetched ahead share the first-level cache with the
// prepared activation (19 KiB at rows of 4096), and at 16 KiB the step's
// products on two threads took about 8% longer (on one, about 2%).
inline constexpr std::size_t k_ordered_ahead = std::size_t{6} << 10;

template <bool FiveBit>
void rows_in_order_scale_min_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av,
                                    std::size_t n, float* y) noexcept {
  constexpr std::size_t w_bytes = FiveBit ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
  const std::size_t blocks = n / super_block_elems;
  const std::size_t quads = (blocks + k_rows - 1) / k_rows;
  ActQuad prepared[k_ordered_quads];
  {
    const __m512i act_index[2] = {xy_act_index(0), xy_act_index(1)};
    const auto* a0 = static_cast<const std::uint8_t*>(av);
    for (std::size_t g = 0; g < quads; ++g) {
      ActQuad& q = prepared[g];
      alignas(32) float da[2 * k_rows];
      __m128i pairs[k_rows];
      for (std::size_t k = 0; k < k_rows; ++k) {
        // Places past the last block repeat it (computed, never added).
        const std::size_t i = std::min(k_rows * g + k, blocks - 1);
        const std::uint8_t* a = a0 + i * sizeof(BlockQ8_K);
        for (int p = 0; p < 2; ++p) {
          const __m512i first = loadu512(a + a_qs + 128 * p), second = loadu512(a + a_qs + 128 * p + 64);
          q.act[k][p][0] = _mm512_permutex2var_epi8(first, act_index[0], second);
          q.act[k][p][1] = _mm512_permutex2var_epi8(first, act_index[1], second);
        }
        pairs[k] = _mm_hadd_epi16(loadu128(a + a_bsums), loadu128(a + a_bsums + 16));
        da[2 * k] = da[2 * k + 1] = load_f32(a);
      }
      for (int pr = 0; pr < 2; ++pr) {
        const __m512i lo = _mm512_maskz_broadcast_i32x4(0x00F0, pairs[2 * pr]);
        q.pair_sums[pr] = _mm512_mask_broadcast_i32x4(lo, 0xF000, pairs[2 * pr + 1]);
      }
      q.da = _mm256_load_ps(da);
    }
  }
  const ScaleMinBlocks<FiveBit> decode;
  const __m256i take_odd = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  const __m512i take_dd[2] = {combine(_mm256_set1_epi32(0), _mm256_set1_epi32(2)),
                              combine(_mm256_set1_epi32(4), _mm256_set1_epi32(6))};
  const __m512i take_mins = _mm512_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  const __m512i take_row_sums = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = static_cast<const std::uint8_t*>(wv) + r * row_bytes;
    __m256 lanes = _mm256_setzero_ps();
    float acc = 0.0f;
    for (std::size_t g = 0; g < quads; ++g) {
      const ActQuad& q = prepared[g];
      const std::size_t first = k_rows * g;
      const std::size_t count = blocks - first < k_rows ? blocks - first : k_rows;
      const std::uint8_t* w[k_rows];
      group_rows(row + first * w_bytes, w_bytes, count, w);
      prefetch_block<k_rows * w_bytes>(w[0], k_ordered_ahead);
      const __m512i heads = heads4(w);
      const __m256 scaled = _mm256_mul_ps(d_dmin4(heads), q.da);
      const __m512i packed = unpack_scales_mins4(heads);
      const __m512i scales_mins[2] = {_mm512_cvtepu8_epi16(_mm512_castsi512_si256(packed)),
                                      _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(packed, 1))};
      __m512i sums[k_rows];
      for (std::size_t k = 0; k < k_rows; ++k) sums[k] = decode.sum(w[k], q.act[k], scales_mins[k / 2], k % 2);
      __m512 steps[2];
      __m512i mins[2];
      for (std::size_t pr = 0; pr < 2; ++pr) {
        const __m512i folded = _mm512_add_epi32(_mm512_shuffle_i64x2(sums[2 * pr], sums[2 * pr + 1], 0x44),
                                                _mm512_shuffle_i64x2(sums[2 * pr], sums[2 * pr + 1], 0xEE));
        const __m512 dd = _mm512_permutexvar_ps(take_dd[pr], _mm512_castsi512_ps(widen(_mm256_castps_si256(scaled))));
        steps[pr] = _mm512_mul_ps(dd, _mm512_cvtepi32_ps(folded));
        mins[pr] = _mm512_madd_epi16(scales_mins[pr], q.pair_sums[pr]);
      }
      __m512i m = _mm512_permutex2var_epi32(mins[0], take_mins, mins[1]);
      m = _mm512_add_epi32(m, _mm512_shuffle_epi32(m, _MM_PERM_BADC));
      m = _mm512_add_epi32(m, _mm512_shuffle_epi32(m, _MM_PERM_CDAB));
      const __m128i block_mins = _mm512_castsi512_si128(_mm512_permutexvar_epi32(take_row_sums, m));
      const __m128 dm = _mm256_castps256_ps128(_mm256_permutexvar_ps(take_odd, scaled));
      alignas(16) float min_terms[k_rows];
      _mm_store_ps(min_terms, _mm_mul_ps(dm, _mm_cvtepi32_ps(block_mins)));
      // The f32 steps block by block, in order.
      lanes = _mm256_add_ps(lanes, _mm512_castps512_ps256(steps[0]));
      acc -= min_terms[0];
      if (count > 1) {
        lanes = _mm256_add_ps(lanes, _mm512_extractf32x8_ps(steps[0], 1));
        acc -= min_terms[1];
      }
      if (count > 2) {
        lanes = _mm256_add_ps(lanes, _mm512_castps512_ps256(steps[1]));
        acc -= min_terms[2];
      }
      if (count > 3) {
        lanes = _mm256_add_ps(lanes, _mm512_extractf32x8_ps(steps[1], 1));
        acc -= min_terms[3];
      }
    }
    y[r] = add_lanes_in_order(acc, lanes);
  }
}

// ---- several activation rows at once (prompts) ------------------------------
//
// Four weight rows against four activation rows per pass: each row's levels
// and scales are unpacked once for the four activation rows, each
// activation's permutation once for the four weight rows. The integer lane
// sums are exact whatever order they are added in, so only the f32 steps
// must be the reference's: every (row, activation) pair keeps its eight f32
// lanes and its mins accumulator and takes one step each per super-block, as
// the single-row kernel does.

// Lane 4r + i of a 16-lane register holds weight row r against activation row i.
inline __m512i pair_index(int (*of)(int r, int i)) noexcept {
  alignas(64) std::int32_t idx[16];
  for (int lane = 0; lane < 16; ++lane) idx[lane] = of(lane / 4, lane % 4);
  return _mm512_load_si512(idx);
}

// Lanes 0-7 take pair lane `lo`, lanes 8-15 pair lane `hi`.
inline __m512i halves_index(int lo, int hi) noexcept { return combine(_mm256_set1_epi32(lo), _mm256_set1_epi32(hi)); }

template <bool FiveBit>
void tile_scale_min_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t a_bytes,
                           std::size_t n, float* y, std::size_t ldy) noexcept {
  constexpr std::size_t w_bytes = FiveBit ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
  constexpr std::size_t qs_at = FiveBit ? 48 : 16;
  constexpr std::size_t acts = 4;
  const __m512i order = order_32x2();
  // A chunk's 32 bytes in both halves, shifted by 0 (low nibbles: its first
  // sub-block) or 4 (high nibbles: its second), then put in lane order.
  const __m512i nibble_shift = combine(_mm256_set1_epi16(0), _mm256_set1_epi16(4));
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i sixteen = _mm512_set1_epi8(16);
  const __m512i sixteen_words = _mm512_set1_epi16(16);
  const __m512i pick[2][4] = {
      {pick_words(0, 1), pick_words(2, 3), pick_words(4, 5), pick_words(6, 7)},
      {_mm512_add_epi16(pick_words(0, 1), sixteen_words), _mm512_add_epi16(pick_words(2, 3), sixteen_words),
       _mm512_add_epi16(pick_words(4, 5), sixteen_words), _mm512_add_epi16(pick_words(6, 7), sixteen_words)}};
  // d (element 2r of d_dmin4) and dmin (2r + 1) of the pair's row, da of its activation.
  const __m512i take_d = pair_index([](int r, int) { return 2 * r; });
  const __m512i take_dmin = pair_index([](int r, int) { return 2 * r + 1; });
  const __m512i take_act = pair_index([](int, int i) { return i; });
  // Mins dword pair j (mins 2j, 2j + 1) of the pair's row, out of the two
  // registers of unpacked scales and mins (row 2p's mins in dwords 4-7, row
  // 2p + 1's in 12-15 of register p); and the activation's sums of those
  // sub-blocks, out of a register with activation i's pair sums in 128-bit lane i.
  __m512i take_mins[4], take_sums[4];
  for (int j = 0; j < 4; ++j) {
    alignas(64) std::int32_t m[16], s[16];
    for (int lane = 0; lane < 16; ++lane) {
      const int r = lane / 4, i = lane % 4;
      m[lane] = 16 * (r / 2) + 8 * (r % 2) + 4 + j;
      s[lane] = 4 * i + j;
    }
    take_mins[j] = _mm512_load_si512(m);
    take_sums[j] = _mm512_load_si512(s);
  }
  const auto* a0 = static_cast<const std::uint8_t*>(av);
  const std::uint8_t* ap[acts] = {a0, a0 + a_bytes, a0 + 2 * a_bytes, a0 + 3 * a_bytes};
  for (std::size_t r0 = 0; r0 < rows; r0 += k_rows) {
    const std::size_t count = rows - r0 < k_rows ? rows - r0 : k_rows;
    const std::uint8_t* w[k_rows];
    group_rows(static_cast<const std::uint8_t*>(wv) + r0 * row_bytes, row_bytes, count, w);
    // lanes[r][k]: row r against activations 2k (low half) and 2k + 1 (high half).
    __m512 lanes[k_rows][acts / 2];
    for (auto& row : lanes) {
      for (auto& l : row) l = _mm512_setzero_ps();
    }
    __m512 acc = _mm512_setzero_ps();  // lane 4r + i: the pair's mins accumulator
    for (std::size_t b = 0; b < n / super_block_elems; ++b) {
      const std::size_t a_at = b * sizeof(BlockQ8_K);
      const __m512i heads = heads4(w);
      const __m512i packed = unpack_scales_mins4(heads);
      const __m512i scales_mins[2] = {_mm512_cvtepu8_epi16(_mm512_castsi512_si256(packed)),
                                      _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(packed, 1))};
      __m512i qh[k_rows];
      if constexpr (FiveBit) {
        for (std::size_t r = 0; r < k_rows; ++r) qh[r] = _mm512_permutexvar_epi8(order, _mm512_broadcast_i64x4(loadu256(w[r] + 16)));
      }
      __m512i sums[k_rows][acts];
      for (auto& row : sums) {
        for (auto& s : row) s = _mm512_setzero_si512();
      }
      for (int c = 0; c < 4; ++c) {
        __m512i act[acts];
        for (std::size_t i = 0; i < acts; ++i) act[i] = _mm512_permutexvar_epi8(order, loadu512(ap[i] + a_at + a_qs + 64 * c));
        for (std::size_t r = 0; r < k_rows; ++r) {
          const __m512i q = _mm512_broadcast_i64x4(loadu256(w[r] + qs_at + 32 * c));
          __m512i levels = _mm512_permutexvar_epi8(order, _mm512_and_si512(_mm512_srlv_epi16(q, nibble_shift), low4));
          if constexpr (FiveBit) {
            const __m512i bit = combine(_mm256_set1_epi8(static_cast<char>(1 << (2 * c))),
                                        _mm256_set1_epi8(static_cast<char>(2 << (2 * c))));
            levels = _mm512_mask_add_epi8(levels, _mm512_test_epi8_mask(qh[r], bit), levels, sixteen);
          }
          const __m512i scale = _mm512_permutexvar_epi16(pick[r % 2][c], scales_mins[r / 2]);
          for (std::size_t i = 0; i < acts; ++i) {
            sums[r][i] = _mm512_dpwssd_epi32(sums[r][i], _mm512_maddubs_epi16(levels, act[i]), scale);
          }
        }
      }
      // dd and dm of every pair: the row's f16 field times the activation's d, as the reference.
      const __m512 d_dmin = _mm512_castps256_ps512(d_dmin4(heads));
      const __m512 da = _mm512_permutexvar_ps(
          take_act, _mm512_castps128_ps512(_mm_setr_ps(load_f32(ap[0] + a_at), load_f32(ap[1] + a_at),
                                                       load_f32(ap[2] + a_at), load_f32(ap[3] + a_at))));
      const __m512 dd = _mm512_mul_ps(_mm512_permutexvar_ps(take_d, d_dmin), da);
      const __m512 dm = _mm512_mul_ps(_mm512_permutexvar_ps(take_dmin, d_dmin), da);
      for (std::size_t r = 0; r < k_rows; ++r) {
        for (std::size_t k = 0; k < acts / 2; ++k) {
          // The two pairs' lane sums (the halves of their 16 dwords added), side by side.
          const __m512i s0 = sums[r][2 * k], s1 = sums[r][2 * k + 1];
          const __m512i folded =
              _mm512_add_epi32(_mm512_shuffle_i64x2(s0, s1, 0x44), _mm512_shuffle_i64x2(s0, s1, 0xEE));
          const int pair = static_cast<int>(4 * r + 2 * k);
          const __m512 d = _mm512_permutexvar_ps(halves_index(pair, pair + 1), dd);
          lanes[r][k] = _mm512_add_ps(lanes[r][k], _mm512_mul_ps(d, _mm512_cvtepi32_ps(folded)));
        }
      }
      // Each pair's mins product: its row's eight mins against its
      // activation's sums of sub-block pairs, two terms per dword step.
      __m512i pair_sums = _mm512_setzero_si512();
      for (std::size_t i = 0; i < acts; ++i) {
        const __m128i s = _mm_hadd_epi16(loadu128(ap[i] + a_at + a_bsums), loadu128(ap[i] + a_at + a_bsums + 16));
        pair_sums = _mm512_mask_broadcast_i32x4(pair_sums, static_cast<__mmask16>(0xF << (4 * i)), s);
      }
      __m512i mins = _mm512_setzero_si512();
      for (int j = 0; j < 4; ++j) {
        mins = _mm512_dpwssd_epi32(mins, _mm512_permutex2var_epi32(scales_mins[0], take_mins[j], scales_mins[1]),
                                   _mm512_permutexvar_epi32(take_sums[j], pair_sums));
      }
      acc = _mm512_sub_ps(acc, _mm512_mul_ps(dm, _mm512_cvtepi32_ps(mins)));
      for (auto& p : w) p += w_bytes;
    }
    alignas(64) float accs[16];
    _mm512_store_ps(accs, acc);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t i = 0; i < acts; ++i) {
        const __m512 two = lanes[r][i / 2];
        y[i * ldy + r0 + r] =
            add_lanes_in_order(accs[4 * r + i], i % 2 == 0 ? _mm512_castps512_ps256(two) : _mm512_extractf32x8_ps(two, 1));
      }
    }
  }
}

// Half h of a Q6_K block's 6-bit levels as unsigned bytes q + 32: elements
// 128h + 0..63 (low nibbles) in [0], 128h + 64..127 (high nibbles) in [1].
inline void q6_k_levels(const std::uint8_t* block, int h, __m512i (&levels)[2]) noexcept {
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i high2 = _mm512_set1_epi8(0x30);
  // Shifts bringing the two high bits of k = 0, 1 (resp. 2, 3) to bits 4-5.
  const __m512i shift_lo = combine(_mm256_set1_epi16(4), _mm256_set1_epi16(2));
  const __m512i shift_hi = combine(_mm256_set1_epi16(0), _mm256_set1_epi16(2));
  const __m512i ql = loadu512(block + 64 * h);
  const __m512i qh = _mm512_broadcast_i64x4(loadu256(block + 128 + 32 * h));
  levels[0] = _mm512_or_si512(_mm512_and_si512(ql, low4), _mm512_and_si512(_mm512_sllv_epi16(qh, shift_lo), high2));
  levels[1] = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(ql, 4), low4),
                              _mm512_and_si512(_mm512_srlv_epi16(qh, shift_hi), high2));
}

// Levels [k] of q6_k_levels alone: half h's elements 128h + 64k .. 128h + 64k + 63.
inline __m512i q6_k_level_half(const std::uint8_t* block, int h, int k) noexcept {
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i high2 = _mm512_set1_epi8(0x30);
  const __m512i ql = loadu512(block + 64 * h);
  const __m512i qh = _mm512_broadcast_i64x4(loadu256(block + 128 + 32 * h));
  if (k == 0) {
    const __m512i shift = combine(_mm256_set1_epi16(4), _mm256_set1_epi16(2));
    return _mm512_or_si512(_mm512_and_si512(ql, low4), _mm512_and_si512(_mm512_sllv_epi16(qh, shift), high2));
  }
  const __m512i shift = combine(_mm256_set1_epi16(0), _mm256_set1_epi16(2));
  return _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(ql, 4), low4),
                         _mm512_and_si512(_mm512_srlv_epi16(qh, shift), high2));
}

void rows_q6_k_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t n,
                      float* y) noexcept {
  const __m512i order = order_16x4();
  const __m512i pick[4] = {pick_words_16x4(0), pick_words_16x4(4), pick_words_16x4(8), pick_words_16x4(12)};
  const __m512i offset = _mm512_set1_epi8(32);
  const std::size_t ahead = prefetch_distance(k_rows * row_bytes);
  for (std::size_t r0 = 0; r0 < rows; r0 += k_rows) {
    const std::size_t count = rows - r0 < k_rows ? rows - r0 : k_rows;
    const std::uint8_t* w[k_rows];
    group_rows(static_cast<const std::uint8_t*>(wv) + r0 * row_bytes, row_bytes, count, w);
    const auto* a = static_cast<const std::uint8_t*>(av);
    __m256 lanes[k_rows];
    for (auto& l : lanes) l = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / super_block_elems; ++i, a += sizeof(BlockQ8_K)) {
      // Activations in lane order, and the 32 a of each byte pair (the
      // offset of the unsigned levels q + 32), for every row.
      __m512i act[4], act_offset[4];
      for (int c = 0; c < 4; ++c) {
        act[c] = _mm512_permutexvar_epi8(order, loadu512(a + a_qs + 64 * c));
        act_offset[c] = _mm512_maddubs_epi16(offset, act[c]);
      }
      // Lane indices of an insert must be constants for every compiler, so
      // the four row scales are set in one go.
      static_assert(k_rows == 4);
      const __m128i d = _mm_setr_epi16(static_cast<short>(load_u16(w[0] + 208)), static_cast<short>(load_u16(w[1] + 208)),
                                       static_cast<short>(load_u16(w[2] + 208)), static_cast<short>(load_u16(w[3] + 208)), 0,
                                       0, 0, 0);
      const __m256 dd = _mm256_castps128_ps256(_mm_mul_ps(_mm_cvtph_ps(d), _mm_set1_ps(load_f32(a))));
      for (std::size_t r = 0; r < k_rows; ++r) {
        const std::uint8_t* b = w[r];
        if (count > 1) prefetch_block<sizeof(BlockQ6_K)>(b, ahead);
        const __m512i scales = widen(_mm256_cvtepi8_epi16(loadu128(b + 192)));
        __m512i sums = _mm512_setzero_si512();
        for (int h = 0; h < 2; ++h) {
          __m512i levels[2];
          q6_k_levels(b, h, levels);
          for (int k = 0; k < 2; ++k) {
            const int c = 2 * h + k;
            const __m512i pairs = _mm512_sub_epi16(
                _mm512_maddubs_epi16(_mm512_permutexvar_epi8(order, levels[k]), act[c]), act_offset[c]);
            sums = _mm512_dpwssd_epi32(sums, pairs, _mm512_permutexvar_epi16(pick[c], scales));
          }
        }
        const __m256 d_r = _mm256_permutexvar_ps(_mm256_set1_epi32(static_cast<int>(r)), dd);
        lanes[r] = _mm256_add_ps(lanes[r], _mm256_mul_ps(d_r, _mm256_cvtepi32_ps(fold_lanes(sums))));
        w[r] = b + sizeof(BlockQ6_K);
      }
    }
    for (std::size_t r = 0; r < count; ++r) y[r0 + r] = add_lanes_in_order(0.0f, lanes[r]);
  }
}

// Q6_K tile: as the scale-and-min one, without mins; the levels are
// unsigned (q + 32), so each activation's 32 a per byte pair is taken off as
// the single-row kernel does (exact in int16).
void tile_q6_k_avx512(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t a_bytes,
                      std::size_t n, float* y, std::size_t ldy) noexcept {
  constexpr std::size_t acts = 4;
  const __m512i order = order_16x4();
  const __m512i pick[4] = {pick_words_16x4(0), pick_words_16x4(4), pick_words_16x4(8), pick_words_16x4(12)};
  const __m512i offset = _mm512_set1_epi8(32);
  const __m512i take_row = pair_index([](int r, int) { return r; });
  const __m512i take_act = pair_index([](int, int i) { return i; });
  const auto* a0 = static_cast<const std::uint8_t*>(av);
  const std::uint8_t* ap[acts] = {a0, a0 + a_bytes, a0 + 2 * a_bytes, a0 + 3 * a_bytes};
  for (std::size_t r0 = 0; r0 < rows; r0 += k_rows) {
    const std::size_t count = rows - r0 < k_rows ? rows - r0 : k_rows;
    const std::uint8_t* w[k_rows];
    group_rows(static_cast<const std::uint8_t*>(wv) + r0 * row_bytes, row_bytes, count, w);
    // lanes[r][k]: row r against activations 2k (low half) and 2k + 1 (high half).
    __m512 lanes[k_rows][acts / 2];
    for (auto& row : lanes) {
      for (auto& l : row) l = _mm512_setzero_ps();
    }
    for (std::size_t b = 0; b < n / super_block_elems; ++b) {
      const std::size_t a_at = b * sizeof(BlockQ8_K);
      __m512i scales[k_rows];
      for (std::size_t r = 0; r < k_rows; ++r) scales[r] = widen(_mm256_cvtepi8_epi16(loadu128(w[r] + 192)));
      __m512i sums[k_rows][acts];
      for (auto& row : sums) {
        for (auto& s : row) s = _mm512_setzero_si512();
      }
      for (int h = 0; h < 2; ++h) {
        for (int k = 0; k < 2; ++k) {
          const int c = 2 * h + k;
          __m512i act[acts], act_offset[acts];
          for (std::size_t i = 0; i < acts; ++i) {
            act[i] = _mm512_permutexvar_epi8(order, loadu512(ap[i] + a_at + a_qs + 64 * c));
            act_offset[i] = _mm512_maddubs_epi16(offset, act[i]);
          }
          for (std::size_t r = 0; r < k_rows; ++r) {
            const __m512i lv = _mm512_permutexvar_epi8(order, q6_k_level_half(w[r], h, k));
            const __m512i scale = _mm512_permutexvar_epi16(pick[c], scales[r]);
            for (std::size_t i = 0; i < acts; ++i) {
              const __m512i pairs = _mm512_sub_epi16(_mm512_maddubs_epi16(lv, act[i]), act_offset[i]);
              sums[r][i] = _mm512_dpwssd_epi32(sums[r][i], pairs, scale);
            }
          }
        }
      }
      // dd of every pair: the row's f16 d times the activation's d, as the reference.
      static_assert(k_rows == 4);
      const __m128i d16 = _mm_setr_epi16(static_cast<short>(load_u16(w[0] + 208)), static_cast<short>(load_u16(w[1] + 208)),
                                         static_cast<short>(load_u16(w[2] + 208)), static_cast<short>(load_u16(w[3] + 208)),
                                         0, 0, 0, 0);
      const __m512 d = _mm512_permutexvar_ps(take_row, _mm512_castps128_ps512(_mm_cvtph_ps(d16)));
      const __m512 da = _mm512_permutexvar_ps(
          take_act, _mm512_castps128_ps512(_mm_setr_ps(load_f32(ap[0] + a_at), load_f32(ap[1] + a_at),
                                                       load_f32(ap[2] + a_at), load_f32(ap[3] + a_at))));
      const __m512 dd = _mm512_mul_ps(d, da);
      for (std::size_t r = 0; r < k_rows; ++r) {
        for (std::size_t k = 0; k < acts / 2; ++k) {
          const __m512i s0 = sums[r][2 * k], s1 = sums[r][2 * k + 1];
          const __m512i folded =
              _mm512_add_epi32(_mm512_shuffle_i64x2(s0, s1, 0x44), _mm512_shuffle_i64x2(s0, s1, 0xEE));
          const int pair = static_cast<int>(4 * r + 2 * k);
          const __m512 dk = _mm512_permutexvar_ps(halves_index(pair, pair + 1), dd);
          lanes[r][k] = _mm512_add_ps(lanes[r][k], _mm512_mul_ps(dk, _mm512_cvtepi32_ps(folded)));
        }
      }
      for (auto& p : w) p += sizeof(BlockQ6_K);
    }
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t i = 0; i < acts; ++i) {
        const __m512 two = lanes[r][i / 2];
        y[i * ldy + r0 + r] =
            add_lanes_in_order(0.0f, i % 2 == 0 ? _mm512_castps512_ps256(two) : _mm512_extractf32x8_ps(two, 1));
      }
    }
  }
}

}  // namespace

void dot_tile_q4_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept {
  tile_scale_min_avx512<false>(w, row_bytes, rows, a, a_bytes, n, y, ldy);
}

void dot_tile_q5_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept {
  tile_scale_min_avx512<true>(w, row_bytes, rows, a, a_bytes, n, y, ldy);
}

void dot_tile_q6_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept {
  tile_q6_k_avx512(w, row_bytes, rows, a, a_bytes, n, y, ldy);
}

void dot_rows_q6_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept {
  rows_q6_k_avx512(w, row_bytes, rows, a, n, y);
}

void dot_rows_q4_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept {
  if (n / super_block_elems <= k_rows * k_ordered_quads) {
    rows_in_order_scale_min_avx512<false>(w, row_bytes, rows, a, n, y);
  } else {
    rows_scale_min_avx512<false>(w, row_bytes, rows, a, n, y);
  }
}

void dot_rows_q5_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                          float* y) noexcept {
  if (n / super_block_elems <= k_rows * k_ordered_quads) {
    rows_in_order_scale_min_avx512<true>(w, row_bytes, rows, a, n, y);
  } else {
    rows_scale_min_avx512<true>(w, row_bytes, rows, a, n, y);
  }
}

float dot_q4_k_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot_scale_min_avx512<false>(w, a, n);
}

float dot_q5_k_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot_scale_min_avx512<true>(w, a, n);
}

float dot_q6_k_avx512(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const __m512i order = order_16x4();
  const __m512i pick[4] = {pick_words_16x4(0), pick_words_16x4(4), pick_words_16x4(8), pick_words_16x4(12)};
  const __m512i offset = _mm512_set1_epi8(32);
  __m256 lanes = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n / super_block_elems; ++i, w += sizeof(BlockQ6_K), a += sizeof(BlockQ8_K)) {
    const __m512i scales = widen(_mm256_cvtepi8_epi16(loadu128(w + 192)));
    __m512i sums = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
      __m512i levels[2];
      q6_k_levels(w, h, levels);
      for (int r = 0; r < 2; ++r) {
        const __m512i act = _mm512_permutexvar_epi8(order, loadu512(a + a_qs + 128 * h + 64 * r));
        // (q + 32) a - 32 a per byte pair: exact in int16.
        const __m512i pairs = _mm512_sub_epi16(
            _mm512_maddubs_epi16(_mm512_permutexvar_epi8(order, levels[r]), act), _mm512_maddubs_epi16(offset, act));
        sums = _mm512_dpwssd_epi32(sums, pairs, _mm512_permutexvar_epi16(pick[2 * h + r], scales));
      }
    }
    lanes = add_lanes(lanes, load_half(w + 208) * load_f32(a), fold_lanes(sums));
  }
  return add_lanes_in_order(0.0f, lanes);
}

// The activations of every K-type product: the reference's steps on sixteen
// lanes. The largest magnitude is found ignoring NaNs (max keeps the running
// value when x is NaN), its first occurrence gives the sign, and the rounding
// is the reference's float trick, so every input (NaN, infinities, ties)
// gives the reference's bytes.
void quantize_row_q8_k_avx512(const float* x, void* y, std::size_t n) noexcept {
  auto* out = static_cast<std::uint8_t*>(y);
  const __m512 sign = _mm512_set1_ps(-0.0f);
  for (std::size_t i = 0; i < n / super_block_elems; ++i, x += super_block_elems, out += sizeof(BlockQ8_K)) {
    __m512 v[16];
    __m512 amax16 = _mm512_setzero_ps();
    for (int k = 0; k < 16; ++k) {
      v[k] = _mm512_loadu_ps(x + 16 * k);
      amax16 = _mm512_max_ps(_mm512_andnot_ps(sign, v[k]), amax16);
    }
    const float amax = _mm512_reduce_max_ps(amax16);
    BlockQ8_K b{};  // an all-zero super-block keeps zero bsums
    if (amax != 0.0f) {
      float max = 0.0f;
      const __m512 target = _mm512_set1_ps(amax);
      for (int k = 0; k < 16; ++k) {
        const __mmask16 hit = _mm512_cmp_ps_mask(_mm512_andnot_ps(sign, v[k]), target, _CMP_EQ_OQ);
        if (hit != 0) {
          max = x[16 * k + static_cast<int>(__builtin_ctz(hit))];
          break;
        }
      }
      const float iscale = -127.0f / max;
      const __m512 scale = _mm512_set1_ps(iscale);
      const __m512 magic = _mm512_set1_ps(12582912.0f);
      const __m512i mantissa = _mm512_set1_epi32(0x007FFFFF);
      const __m512i half = _mm512_set1_epi32(0x00400000);
      const __m512i top = _mm512_set1_epi32(127);
      for (int k = 0; k < 16; ++k) {
        const __m512 sum = _mm512_add_ps(_mm512_mul_ps(scale, v[k]), magic);
        const __m512i q = _mm512_min_epi32(
            _mm512_sub_epi32(_mm512_and_si512(_mm512_castps_si512(sum), mantissa), half), top);
        const __m128i bytes = _mm512_cvtepi32_epi8(q);  // the int8 cast: low byte
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b.qs + 16 * k), bytes);
        b.bsums[k] = static_cast<std::int16_t>(_mm512_reduce_add_epi32(_mm512_cvtepi8_epi32(bytes)));
      }
      b.d = 1.0f / iscale;
    }
    std::memcpy(out, &b, sizeof b);
  }
}

// Q8_K weights: (w + 128) a - 128 a, the second sum from the activation's
// block sums (which the Q8_K quantiser writes; they equal the sum of its quants).
float dot_q8_k_avx512(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / super_block_elems; ++i, w += sizeof(BlockQ8_K), a += sizeof(BlockQ8_K)) {
    __m512i s = _mm512_setzero_si512();
    for (int c = 0; c < 4; ++c) {
      s = _mm512_dpbusd_epi32(s, _mm512_xor_si512(loadu512(w + a_qs + 64 * c), flip), loadu512(a + a_qs + 64 * c));
    }
    const int a_sum = hsum_epi32(_mm256_madd_epi16(loadu256(a + a_bsums), _mm256_set1_epi16(1)));
    const int sum = _mm512_reduce_add_epi32(s) - 128 * a_sum;
    acc = acc + static_cast<float>(sum) * (load_f32(w) * load_f32(a));
  }
  return acc;
}

}  // namespace tensor::quant::detail::x86

VTTS_TARGET_END()
#endif
