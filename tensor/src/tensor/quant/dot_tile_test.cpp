#include "tensor/quant/dot_tile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "tensor/quant/detail/test_blocks.hpp"
#include "tensor/quant/matmul.hpp"

namespace tensor::quant {
namespace {

using testing::all_types;
using testing::Buffer;
using testing::random_blocks;
using testing::random_row;
using testing::supported_isas;

// The tile kernels give every (weight row, activation row) pair the
// single-row reference's bits, for weight row counts around their tile and
// misaligned rows; outputs outside the tile stay untouched.
TEST(QuantDotTile, EqualsRowByRowReference) {
  for (BlockType t : all_types) {
    const auto& info = type_info(t);
    for (std::size_t n : {info.block_elems, info.block_elems * 13}) {
      const std::size_t row_bytes = *tensor::quant::row_bytes(t, n);
      const std::size_t a_bytes = *tensor::quant::row_bytes(info.partner, n);
      constexpr std::size_t max_rows = 19;
      auto w = random_blocks(t, max_rows * n, 7);
      // Large block sums, where the order of the f32 steps shows and the
      // integer steps come nearest their limits: every third row's blocks all
      // lowest or all highest bytes outside their f16 scale fields (the first
      // four bytes; a Q6_K block's last two), against activations of all +127
      // and all -127.
      const bool scale_last = t == BlockType::Q6_K;
      const std::size_t fill_at = scale_last ? 0 : 4, fill_bytes = info.block_bytes - (scale_last ? 2 : 4);
      for (std::size_t r = 0; r < max_rows; r += 3) {
        for (std::size_t b = 0; b < n / info.block_elems; ++b) {
          std::uint8_t* block = w.data() + r * row_bytes + b * info.block_bytes;
          std::memset(block + fill_at, (r + b) % 2 ? 0xFF : 0x00, fill_bytes);
        }
      }
      std::vector<std::uint8_t> a(dot_tile_acts * a_bytes);
      for (std::size_t i = 0; i < dot_tile_acts; ++i) {
        auto act = random_row(n, 8 + static_cast<std::uint32_t>(i), 3.0f);
        if (i < 2) std::fill(act.begin(), act.end(), i == 0 ? 1.0f : -1.0f);
        type_info(info.partner).ref.quantize(act.data(), a.data() + i * a_bytes, n);
      }
      for (Isa isa : supported_isas()) {
        const DotTileFn tile = dot_tile_for(t, isa);
        if (!tile) continue;
        for (std::size_t rows : {1u, 3u, 7u, 8u, 9u, 16u, 19u}) {
          SCOPED_TRACE(fmt::format("{} {} n={} rows={}", to_string(t), to_string(isa), n, rows));
          Buffer wb(w.size(), 3), ab(a.size(), 1);
          std::memcpy(wb.data(), w.data(), w.size());
          std::memcpy(ab.data(), a.data(), a.size());
          const std::size_t ldy = rows + 2;
          std::vector<float> y(dot_tile_acts * ldy, -3.0f);
          tile(wb.data(), row_bytes, rows, ab.data(), a_bytes, n, y.data(), ldy);
          for (std::size_t i = 0; i < dot_tile_acts; ++i) {
            for (std::size_t r = 0; r < rows; ++r) {
              const float want = info.ref.dot(w.data() + r * row_bytes, a.data() + i * a_bytes, n);
              ASSERT_EQ(std::bit_cast<std::uint32_t>(y[i * ldy + r]), std::bit_cast<std::uint32_t>(want))
                  << "activation " << i << " row " << r << ": got " << y[i * ldy + r] << ", want " << want;
            }
            ASSERT_EQ(y[i * ldy + rows], -3.0f);
            ASSERT_EQ(y[i * ldy + rows + 1], -3.0f);
          }
        }
      }
    }
  }
}

// A product over any number of activation rows (whole tiles and leftovers)
// gives each output of its slice the reference dot's bits, and writes nothing
// outside the slice.
TEST(QuantDotTile, MatmulRowsEqualsReferenceForEveryActivationCount) {
  for (BlockType t : {BlockType::Q8_0, BlockType::Q4_0, BlockType::Q4_K, BlockType::Q5_K, BlockType::Q6_K}) {
    const std::size_t n = 2 * 256, rows = 21, begin = 2, end = 19;
    const std::size_t row_bytes = *tensor::quant::row_bytes(t, n);
    const std::size_t a_bytes = activation_row_bytes(t, n);
    const auto w = random_blocks(t, rows * n, 9);
    for (std::size_t count : {1u, 3u, 4u, 5u, 8u, 11u}) {
      SCOPED_TRACE(fmt::format("{} count={}", to_string(t), count));
      const auto x = random_row(count * n, 10, 2.0f);
      std::vector<std::uint8_t> a(count * a_bytes);
      quantize_activations(t, x.data(), count, n, a.data());
      std::vector<float> y(count * rows, -3.0f);
      matmul_rows(t, w.data(), n, a.data(), count, y.data(), rows, begin, end);
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t r = 0; r < rows; ++r) {
          const float got = y[i * rows + r];
          if (r < begin || r >= end) {
            ASSERT_EQ(got, -3.0f) << "activation " << i << " row " << r << " outside the slice";
            continue;
          }
          const float want = type_info(t).ref.dot(w.data() + r * row_bytes, a.data() + i * a_bytes, n);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
              << "activation " << i << " row " << r << ": got " << got << ", want " << want;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tensor::quant
