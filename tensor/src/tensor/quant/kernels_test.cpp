// Block kernels: hand-built blocks, hand-worked quantisation cases, round
// trips, the product against the dequantised operands, and every vectorised
// variant against the scalar reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>


#include "tensor/detail/test_util.hpp"
#include "tensor/half.hpp"
#include "tensor/quant/block_type.hpp"
#include "tensor/quant/detail/test_blocks.hpp"

namespace tensor::quant {
namespace {

using testing::all_types;
using testing::Buffer;
using testing::random_blocks;
using testing::random_row;
using testing::supported_isas;

std::vector<std::uint8_t> quantize(BlockType t, const std::vector<float>& x) {
  std::vector<std::uint8_t> out(*row_bytes(t, x.size()));
  type_info(t).ref.quantize(x.data(), out.data(), x.size());
  return out;
}

std::vector<float> dequantize(BlockType t, const std::vector<std::uint8_t>& q, std::size_t n) {
  std::vector<float> y(n);
  type_info(t).ref.dequantize(q.data(), y.data(), n);
  return y;
}

template <class T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
}

TEST(QuantTable, FactsMatchTheFormats) {
  struct Case {
    BlockType type;
    std::uint32_t ggml_id;
    std::size_t elems, bytes;
    BlockType partner;
  } cases[] = {
      {BlockType::Q4_0, 2, 32, 18, BlockType::Q8_0},   {BlockType::Q4_1, 3, 32, 20, BlockType::Q8_1},
      {BlockType::Q5_0, 6, 32, 22, BlockType::Q8_0},   {BlockType::Q5_1, 7, 32, 24, BlockType::Q8_1},
      {BlockType::Q8_0, 8, 32, 34, BlockType::Q8_0},   {BlockType::Q8_1, 9, 32, 36, BlockType::Q8_1},
      {BlockType::Q4_K, 12, 256, 144, BlockType::Q8_K}, {BlockType::Q5_K, 13, 256, 176, BlockType::Q8_K},
      {BlockType::Q6_K, 14, 256, 210, BlockType::Q8_K}, {BlockType::Q8_K, 15, 256, 292, BlockType::Q8_K},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.type));
    const auto& info = type_info(c.type);
    EXPECT_EQ(info.ggml_id, c.ggml_id);
    EXPECT_EQ(info.block_elems, c.elems);
    EXPECT_EQ(info.block_bytes, c.bytes);
    EXPECT_EQ(info.partner, c.partner);
    EXPECT_EQ(block_type_from_ggml_id(c.ggml_id), c.type);
  }
  for (std::uint32_t other : {0u, 1u, 4u, 5u, 10u, 11u, 16u, 30u}) EXPECT_FALSE(block_type_from_ggml_id(other));
}

TEST(QuantTable, RowBytesRefusesPartialBlocks) {
  EXPECT_EQ(row_bytes(BlockType::Q4_K, 512).value(), 288u);
  EXPECT_EQ(row_bytes(BlockType::Q5_0, 0).value(), 0u);
  const auto bad = row_bytes(BlockType::Q4_K, 4095);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "a row of 4095 elements cannot be held as q4_K: q4_K rows need a multiple of 256");
  EXPECT_FALSE(row_bytes(BlockType::Q8_0, 33));
  EXPECT_FALSE(row_bytes(BlockType::Q8_0, SIZE_MAX - 31));  // overflows
}

// Blocks written byte by byte, decoded with the formats' formulas.
TEST(QuantDequantize, HandBuiltBlocksGiveKnownValues) {
  struct Case {
    BlockType type;
    std::function<void(std::vector<std::uint8_t>&)> build;
    std::function<float(int)> want;
  };
  // Q4_K / Q5_K sub-block scales and mins packed by hand: sc = 1 2 3 4 5 6 7 63,
  // m = 0 2 4 6 8 10 50 14 (the 63 and the 50 use the high-bit fields).
  const int k_sc[8] = {1, 2, 3, 4, 5, 6, 7, 63};
  const int k_m[8] = {0, 2, 4, 6, 8, 10, 50, 14};
  const std::uint8_t k_packed[12] = {1, 2, 3, 0xC4, 0, 2, 0xC4, 6, 0x85, 0xA6, 0x27, 0xEF};
  const Case cases[] = {
      {BlockType::Q8_0,
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x3800);  // 0.5
         for (int j = 0; j < 32; ++j) b[2 + j] = static_cast<std::uint8_t>(j - 16);
       },
       [](int e) { return (e - 16) * 0.5f; }},
      {BlockType::Q8_1,
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x3C00);  // 1.0
         put<std::uint16_t>(b, 2, 0x7BFF);  // s does not enter the values
         for (int j = 0; j < 32; ++j) b[4 + j] = static_cast<std::uint8_t>(-j);
       },
       [](int e) { return static_cast<float>(-e); }},
      {BlockType::Q4_0,
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x4000);  // 2.0
         for (int j = 0; j < 16; ++j) b[2 + j] = static_cast<std::uint8_t>(j | ((15 - j) << 4));
       },
       [](int e) { return e < 16 ? (e - 8) * 2.0f : (7 - (e - 16)) * 2.0f; }},
      {BlockType::Q4_1,
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x3400);  // 0.25
         put<std::uint16_t>(b, 2, 0xBC00);  // -1.0
         for (int j = 0; j < 16; ++j) b[4 + j] = static_cast<std::uint8_t>(j | (j << 4));
       },
       [](int e) { return (e % 16) * 0.25f - 1.0f; }},
      {BlockType::Q5_0,
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x3C00);
         put<std::uint32_t>(b, 2, 0x0000FFFFu);  // fifth bit set for elements 0-15
         for (int j = 0; j < 16; ++j) b[6 + j] = static_cast<std::uint8_t>(j | (j << 4));
       },
       [](int e) { return e < 16 ? static_cast<float>(e) : static_cast<float>(e - 16 - 16); }},
      {BlockType::Q5_1,
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x3800);       // 0.5
         put<std::uint16_t>(b, 2, 0x4200);       // 3.0
         put<std::uint32_t>(b, 4, 0xAAAAAAAAu);  // odd elements have the fifth bit
         for (int j = 0; j < 16; ++j) b[8 + j] = 0x31;
       },
       [](int e) { return static_cast<float>((e < 16 ? 1 : 3) + (e % 2) * 16) * 0.5f + 3.0f; }},
      {BlockType::Q8_K,
       [](auto& b) {
         put<float>(b, 0, -0.25f);
         for (int j = 0; j < 256; ++j) b[4 + j] = static_cast<std::uint8_t>(j - 128);
       },
       [](int e) { return -0.25f * static_cast<float>(e - 128); }},
      {BlockType::Q4_K,
       [&](auto& b) {
         put<std::uint16_t>(b, 0, 0x3C00);  // d 1.0
         put<std::uint16_t>(b, 2, 0x3800);  // dmin 0.5
         std::memcpy(b.data() + 4, k_packed, 12);
         for (int c = 0; c < 4; ++c) {
           for (int l = 0; l < 32; ++l) b[16 + 32 * c + l] = static_cast<std::uint8_t>((l % 16) | ((15 - l % 16) << 4));
         }
       },
       [&](int e) {
         const int j = e / 32, l = e % 32;
         const int q = j % 2 == 0 ? l % 16 : 15 - l % 16;
         return static_cast<float>(k_sc[j] * q) - 0.5f * static_cast<float>(k_m[j]);
       }},
      {BlockType::Q5_K,
       [&](auto& b) {
         put<std::uint16_t>(b, 0, 0x3C00);
         put<std::uint16_t>(b, 2, 0x3800);
         std::memcpy(b.data() + 4, k_packed, 12);
         for (int l = 0; l < 32; ++l) b[16 + l] = static_cast<std::uint8_t>(l % 2 == 0 ? 0x55 : 0xAA);
         for (int c = 0; c < 4; ++c) {
           for (int l = 0; l < 32; ++l) b[48 + 32 * c + l] = static_cast<std::uint8_t>(l % 16 | (l % 16) << 4);
         }
       },
       [&](int e) {
         // qh byte l = 0x55 (even l): bit k set for even k; 0xAA: odd k. Element e = l + 32 k.
         const int j = e / 32, l = e % 32;
         const int high = (l % 2) == (j % 2) ? 16 : 0;
         return static_cast<float>(k_sc[j] * (l % 16 + high)) - 0.5f * static_cast<float>(k_m[j]);
       }},
      {BlockType::Q6_K,
       [](auto& b) {
         for (int i = 0; i < 128; ++i) b[i] = 0x21;         // low nibble 1, high nibble 2
         for (int i = 0; i < 64; ++i) b[128 + i] = 0xE4;    // high bits 0, 1, 2, 3 for k = 0..3
         for (int s = 0; s < 16; ++s) b[192 + s] = static_cast<std::uint8_t>(s - 8);
         put<std::uint16_t>(b, 208, 0x3800);                // 0.5
       },
       [](int e) {
         const int k = (e % 128) / 32;
         const int q = (k < 2 ? 1 : 2) + 16 * k - 32;
         return (0.5f * static_cast<float>(e / 16 - 8)) * static_cast<float>(q);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.type));
    const auto& info = type_info(c.type);
    std::vector<std::uint8_t> block(info.block_bytes, 0);
    c.build(block);
    const auto y = dequantize(c.type, block, info.block_elems);
    for (std::size_t e = 0; e < info.block_elems; ++e) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(y[e]), std::bit_cast<std::uint32_t>(c.want(static_cast<int>(e))))
          << "element " << e << ": got " << y[e] << ", want " << c.want(static_cast<int>(e));
    }
  }
}

// Quantisation cases worked out by hand from the reference algorithms.
TEST(QuantQuantize, HandWorkedCases) {
  const auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.0f); };
  const auto with = [](std::size_t n, std::vector<std::pair<int, float>> values) {
    std::vector<float> x(n, 0.0f);
    for (auto [i, v] : values) x[static_cast<std::size_t>(i)] = v;
    return x;
  };
  struct Case {
    std::string name;
    BlockType type;
    std::vector<float> x;
    std::function<void(std::vector<std::uint8_t>&)> want;  // edits an all-zero block
  };
  const Case cases[] = {
      {"q8_0 zero block", BlockType::Q8_0, zeros(32), [](auto&) {}},
      {"q8_0 halves round away from zero", BlockType::Q8_0, with(32, {{0, 127.0f}, {1, 2.5f}, {2, -2.5f}, {3, 0.5f}}),
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x3C00);
         b[2] = 127, b[3] = 3, b[4] = static_cast<std::uint8_t>(-3), b[5] = 1;
       }},
      {"q8_0 scale underflows to zero, quants stay full scale", BlockType::Q8_0,
       std::vector<float>(32, 1e-7f), [](auto& b) { std::memset(b.data() + 2, 127, 32); }},
      {"q8_1 sum field", BlockType::Q8_1, with(32, {{0, 127.0f}, {1, -2.5f}}),
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x3C00);
         put<std::uint16_t>(b, 2, f32_to_f16(124.0f));
         b[4] = 127, b[5] = static_cast<std::uint8_t>(-3);
       }},
      // 0 / -8 is -0: the scale of an all-zero block is stored as fp16 -0.
      {"q4_0 zero block", BlockType::Q4_0, zeros(32),
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x8000);
         std::memset(b.data() + 2, 0x88, 16);
       }},
      {"q4_0 +a before -a", BlockType::Q4_0, with(32, {{0, 2.0f}, {1, -2.0f}}),
       [](auto& b) {
         put<std::uint16_t>(b, 0, f32_to_f16(-0.25f));
         std::memset(b.data() + 2, 0x88, 16);
         b[2] = 0x80, b[3] = 0x8F;
       }},
      {"q4_0 -a before +a", BlockType::Q4_0, with(32, {{0, -2.0f}, {1, 2.0f}}),
       [](auto& b) {
         put<std::uint16_t>(b, 0, f32_to_f16(0.25f));
         std::memset(b.data() + 2, 0x88, 16);
         b[2] = 0x80, b[3] = 0x8F;
       }},
      {"q4_1 constant block", BlockType::Q4_1, std::vector<float>(32, -3.0f),
       [](auto& b) { put<std::uint16_t>(b, 2, f32_to_f16(-3.0f)); }},
      {"q5_0 zero block", BlockType::Q5_0, zeros(32),
       [](auto& b) {
         put<std::uint16_t>(b, 0, 0x8000);
         put<std::uint32_t>(b, 2, 0xFFFFFFFFu);
       }},
      {"q8_k zero block keeps zero sums", BlockType::Q8_K, zeros(256), [](auto&) {}},
      {"q8_k halves round to even", BlockType::Q8_K, with(256, {{0, -127.0f}, {1, 2.5f}, {2, 3.5f}, {3, -0.5f}, {16, 1.0f}}),
       [](auto& b) {
         put<float>(b, 0, 1.0f);
         b[4] = static_cast<std::uint8_t>(-127), b[5] = 2, b[6] = 4, b[7] = 0, b[20] = 1;
         put<std::int16_t>(b, 260, -121);
         put<std::int16_t>(b, 262, 1);
       }},
      {"q6_k super-block below 1e-15 is all zero bytes", BlockType::Q6_K, std::vector<float>(256, 1e-16f),
       [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> want(type_info(c.type).block_bytes, 0);
    c.want(want);
    EXPECT_EQ(quantize(c.type, c.x), want);
  }
}

// Relative RMS error of a quantise-dequantise round trip on Gaussian rows
// (with and without a common offset), and a bound on the largest error of a
// block in units of the block's largest magnitude (or range) for the 32-element types.
TEST(QuantQuantize, RoundTripStaysWithinTheFormatsError) {
  struct Case {
    BlockType type;
    double rms;       // relative RMS error bound
    double per_step;  // 32-element types: max error / (amax or range); 0 = not checked
    bool offset;      // the bound is relative to the block's range (offset types)
  } cases[] = {
      {BlockType::Q8_0, 0.008, 0.5 / 127 + 1e-3, false}, {BlockType::Q8_1, 0.008, 0.5 / 127 + 1e-3, false},
      {BlockType::Q8_K, 0.009, 0, false},                {BlockType::Q6_K, 0.025, 0, false},
      {BlockType::Q5_0, 0.055, 1.0 / 16 + 1e-3, false},  {BlockType::Q5_1, 0.05, 0.5 / 31 + 2e-3, true},
      {BlockType::Q5_K, 0.05, 0, false},                 {BlockType::Q4_0, 0.11, 1.0 / 8 + 1e-3, false},
      {BlockType::Q4_1, 0.1, 0.5 / 15 + 2e-3, true},     {BlockType::Q4_K, 0.1, 0, false},
  };
  for (const auto& c : cases) {
    for (float shift : {0.0f, 0.7f}) {
      SCOPED_TRACE(std::string(to_string(c.type)) + " shift " + std::to_string(shift));
      const std::size_t n = 4096;
      auto x = random_row(n, 11, 0.5f);
      for (auto& v : x) v += shift;
      const auto y = dequantize(c.type, quantize(c.type, x), n);
      double err2 = 0, ref2 = 0;
      for (std::size_t i = 0; i < n; ++i) {
        err2 += (double(y[i]) - x[i]) * (double(y[i]) - x[i]);
        ref2 += double(x[i]) * x[i];
      }
      EXPECT_LT(std::sqrt(err2 / ref2), c.rms);
      if (c.per_step == 0) continue;
      for (std::size_t b = 0; b < n / 32; ++b) {
        double amax = 0, lo = x[32 * b], hi = x[32 * b], worst = 0;
        for (std::size_t i = 32 * b; i < 32 * b + 32; ++i) {
          amax = std::max(amax, std::fabs(double(x[i])));
          lo = std::min(lo, double(x[i]));
          hi = std::max(hi, double(x[i]));
          worst = std::max(worst, std::fabs(double(y[i]) - x[i]));
        }
        const double span = c.offset ? hi - std::min(lo, 0.0) : amax;
        ASSERT_LE(worst, c.per_step * span) << "block " << b;
      }
    }
  }
}

// The block product against the exact product of the dequantised operands
// (in double). The offset types take the activation sum from its fp16 field,
// so their reference uses that field; the error then is f32 accumulation only.
TEST(QuantDot, MatchesTheDequantisedOperands) {
  for (BlockType t : all_types) {
    for (std::size_t n : {256u, 1280u, 4096u}) {
      SCOPED_TRACE(std::string(to_string(t)) + " n=" + std::to_string(n));
      const auto& info = type_info(t);
      const auto x = random_row(n, 3);
      const auto act = random_row(n, 4, 2.0f);
      const auto w = quantize(t, x);
      const auto a = quantize(info.partner, act);
      const auto wd = dequantize(t, w, n);
      const auto ad = dequantize(info.partner, a, n);
      double exact = 0, magnitude = 0;
      const bool offset = t == BlockType::Q4_1 || t == BlockType::Q5_1;
      for (std::size_t b = 0; b < n / 32; ++b) {
        std::uint16_t m16 = 0, s16 = 0;
        if (offset) {
          std::memcpy(&m16, w.data() + b * info.block_bytes + 2, 2);
          std::memcpy(&s16, a.data() + b * 36 + 2, 2);
        }
        const double m = f16_to_f32(m16), s = f16_to_f32(s16);
        for (std::size_t i = 32 * b; i < 32 * b + 32; ++i) {
          const double term = (double(wd[i]) - m) * ad[i];
          exact += term;
          magnitude += std::fabs(term);
        }
        exact += m * s;
        magnitude += std::fabs(m * s);
      }
      const float got = info.ref.dot(w.data(), a.data(), n);
      // The published bound: a few 1e-7 of the absolute sum (K types with
      // mins up to about 4e-4 of it through cancellation of the two parts).
      const double tolerance = (t == BlockType::Q5_K || t == BlockType::Q4_K ? 1e-3 : 1e-5) * magnitude;
      EXPECT_NEAR(got, exact, tolerance);
    }
  }
}

// Every vectorised dot equals the scalar reference bit for bit: raw random
// blocks (every level and scale pattern), quantised activations, block
// counts around the vector widths, and misaligned rows.
TEST(QuantDot, VectorisedEqualsScalarReference) {
  for (BlockType t : all_types) {
    const auto& info = type_info(t);
    const std::vector<std::size_t> block_counts =
        info.block_elems == 32 ? std::vector<std::size_t>{1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 40, 128}
                               : std::vector<std::size_t>{1, 2, 3, 5, 8, 16};
    for (std::size_t blocks : block_counts) {
      const std::size_t n = blocks * info.block_elems;
      const auto w = random_blocks(t, n, static_cast<std::uint32_t>(blocks));
      const auto act = random_row(n, static_cast<std::uint32_t>(blocks + 100), 3.0f);
      std::vector<std::uint8_t> a(*row_bytes(info.partner, n));
      type_info(info.partner).ref.quantize(act.data(), a.data(), n);
      const float want = info.ref.dot(w.data(), a.data(), n);
      for (Isa isa : supported_isas()) {
        for (std::size_t misalign : {0u, 1u, 3u}) {
          Buffer wb(w.size(), misalign), ab(a.size(), (misalign * 5) % 7);
          std::memcpy(wb.data(), w.data(), w.size());
          std::memcpy(ab.data(), a.data(), a.size());
          const float got = kernels_for(t, isa).dot(wb.data(), ab.data(), n);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
              << to_string(t) << " " << to_string(isa) << " n=" << n << " misalign=" << misalign << ": got " << got
              << ", want " << want;
        }
      }
    }
  }
}

// The several-rows kernels give every row the single-row reference's bits,
// for row counts around their group size, misaligned rows, and row lengths
// around the groups of blocks the rows are read in.
TEST(QuantDot, RowsKernelEqualsRowByRowReference) {
  // Super-blocks: a partial group of four, whole ones, the longest rows read
  // in order and one more. Blocks of 32: a partial pass of eight, whole
  // passes, and past the longest rows read in order.
  const std::size_t k_super_block_counts[] = {1, 3, 4, 5, 64, 65};
  const std::size_t k_block32_counts[] = {13, 16, 257};
  for (BlockType t : all_types) {
    const auto& info = type_info(t);
    const std::span<const std::size_t> block_counts =
        info.block_elems == 32 ? std::span<const std::size_t>(k_block32_counts) : k_super_block_counts;
    for (const std::size_t blocks : block_counts) {
      const std::size_t n = blocks * info.block_elems;
      const std::size_t row_bytes = *tensor::quant::row_bytes(t, n);
      const std::size_t max_rows = 19;
      const auto w = random_blocks(t, max_rows * n, 5);
      const auto act = random_row(n, 6, 3.0f);
      std::vector<std::uint8_t> a(*tensor::quant::row_bytes(info.partner, n));
      type_info(info.partner).ref.quantize(act.data(), a.data(), n);
      std::vector<float> want(max_rows);
      for (std::size_t r = 0; r < max_rows; ++r) want[r] = info.ref.dot(w.data() + r * row_bytes, a.data(), n);
      for (Isa isa : supported_isas()) {
        for (std::size_t rows : {1u, 6u, 7u, 8u, 9u, 16u, 19u}) {
          Buffer wb(w.size(), 3);
          std::memcpy(wb.data(), w.data(), w.size());
          std::vector<float> y(rows + 1, -3.0f);
          kernels_for(t, isa).dot_rows(wb.data(), row_bytes, rows, a.data(), n, y.data());
          for (std::size_t r = 0; r < rows; ++r) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(y[r]), std::bit_cast<std::uint32_t>(want[r]))
                << to_string(t) << " " << to_string(isa) << " n=" << n << " rows=" << rows << " row " << r;
          }
          ASSERT_EQ(y[rows], -3.0f);
        }
      }
    }
  }
}

// Weights used in place from a mapped file start anywhere within a cache
// line and may end at a page end: the several-rows kernels give the
// reference's bits at every byte offset within a line, for rows that start
// just after an inaccessible page and rows that end just before one (a read
// past the last row, or before the first, faults).
TEST(QuantDot, RowsKernelEqualsReferenceAtEveryOffsetWithinALine) {
  // Blocks of 32: two whole passes of eight blocks and a partial one, so that
  // a row's last pass reads short windows, over rows for lanes of two and of
  // one. Super-blocks: one quad of blocks, a partial one, several.
  const std::size_t k_block32_counts[] = {21};
  const std::size_t k_super_block_counts[] = {1, 4, 5, 16};
  for (BlockType t : all_types) {
    const auto& info = type_info(t);
    const bool block32 = info.block_elems == 32;
    const std::span<const std::size_t> block_counts =
        block32 ? std::span<const std::size_t>(k_block32_counts) : k_super_block_counts;
    const std::size_t rows = block32 ? 9 : 3;
    for (const std::size_t blocks : block_counts) {
      const std::size_t n = blocks * info.block_elems;
      const std::size_t row_bytes = *tensor::quant::row_bytes(t, n);
      const std::size_t size = rows * row_bytes;
      const auto w = random_blocks(t, rows * n, static_cast<std::uint32_t>(blocks));
      const auto act = random_row(n, 8, 3.0f);
      std::vector<std::uint8_t> a(*tensor::quant::row_bytes(info.partner, n));
      type_info(info.partner).ref.quantize(act.data(), a.data(), n);
      std::vector<float> want(rows);
      for (std::size_t r = 0; r < rows; ++r) want[r] = info.ref.dot(w.data() + r * row_bytes, a.data(), n);
      const tensor::test::GuardedBytes guarded(size);
      ASSERT_TRUE(guarded.ok());
      for (std::size_t shift = 0; shift < 64; ++shift) {
        for (std::byte* wb : {guarded.after_guard(shift), guarded.before_guard(size, shift)}) {
          std::memcpy(wb, w.data(), size);
          for (Isa isa : supported_isas()) {
            std::vector<float> y(rows + 1, -3.0f);
            kernels_for(t, isa).dot_rows(wb, row_bytes, rows, a.data(), n, y.data());
            for (std::size_t r = 0; r < rows; ++r) {
              ASSERT_EQ(std::bit_cast<std::uint32_t>(y[r]), std::bit_cast<std::uint32_t>(want[r]))
                  << to_string(t) << " " << to_string(isa) << " blocks=" << blocks << " shift=" << shift << " row "
                  << r << (wb == guarded.after_guard(shift) ? " after a page" : " before a page");
            }
            ASSERT_EQ(y[rows], -3.0f);
          }
        }
      }
    }
  }
}

// Whatever instruction set runs them, the quantisers and dequantisers agree
// with the reference (they may be the reference).
TEST(QuantQuantize, EveryInstructionSetAgreesWithReference) {
  for (BlockType t : all_types) {
    const std::size_t n = 8 * 256;
    auto x = random_row(n, 21);
    // Blocks whose scaled values land exactly on halves (amax 127: 1 / d is 1).
    for (std::size_t i = 0; i < 256; ++i) x[i] = i % 32 == 0 ? 127.0f : static_cast<float>(i % 32) - 16.5f;
    const auto want = quantize(t, x);
    const auto want_y = dequantize(t, want, n);
    for (Isa isa : supported_isas()) {
      SCOPED_TRACE(std::string(to_string(t)) + " " + std::string(to_string(isa)));
      Buffer q(want.size(), 1);
      kernels_for(t, isa).quantize(x.data(), q.data(), n);
      EXPECT_EQ(std::memcmp(q.data(), want.data(), want.size()), 0);
      std::vector<float> y(n + 8, 7.0f);  // sentinels after the row
      kernels_for(t, isa).dequantize(q.data(), y.data(), n);
      EXPECT_EQ(std::memcmp(y.data(), want_y.data(), n * sizeof(float)), 0);
      for (std::size_t i = n; i < n + 8; ++i) EXPECT_EQ(y[i], 7.0f);
    }
  }
}

// The activation quantiser of the K types on the inputs where a vector
// search for the largest magnitude could pick differently: the first of two
// opposite-signed maxima sets the sign; NaNs are skipped; infinities, zeros
// and subnormals follow the reference's arithmetic.
TEST(QuantQuantize, Q8KEveryInstructionSetAgreesOnSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string_view name;
    std::function<float(std::size_t)> value;
  } cases[] = {
      {"opposite-signed maxima, negative first", [](std::size_t i) { return i == 40 ? -5.0f : i == 200 ? 5.0f : 0.5f; }},
      {"opposite-signed maxima, positive first", [](std::size_t i) { return i == 3 ? 5.0f : i == 17 ? -5.0f : -1.0f; }},
      {"NaNs among values", [nan](std::size_t i) { return i % 7 == 0 ? nan : static_cast<float>(i) - 100.0f; }},
      {"NaN largest position", [nan](std::size_t i) { return i == 255 ? nan : i == 254 ? -2.0f : 1.0f; }},
      {"all NaN", [nan](std::size_t) { return nan; }},
      {"an infinity", [inf](std::size_t i) { return i == 9 ? -inf : 1.0f; }},
      {"all zero and negative zero", [](std::size_t i) { return i % 2 ? -0.0f : 0.0f; }},
      {"subnormals", [](std::size_t i) { return static_cast<float>(i % 13) * 1e-42f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(2 * 256);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i < 256 ? c.value(i) : static_cast<float>(i % 9) - 4.0f;
    const auto want = quantize(BlockType::Q8_K, x);
    for (Isa isa : supported_isas()) {
      SCOPED_TRACE(to_string(isa));
      std::vector<std::uint8_t> got(want.size() + 4, 0xA5);
      kernels_for(BlockType::Q8_K, isa).quantize(x.data(), got.data(), x.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
      for (std::size_t i = want.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 0xA5);
    }
  }
}

}  // namespace
}  // namespace tensor::quant
