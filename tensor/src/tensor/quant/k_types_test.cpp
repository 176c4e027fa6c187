// The 256-element types' row kernels read rows wherever a weight file puts
// them: every byte offset within a cache line, rows ending flush against an
// inaccessible page.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/quant/block_type.hpp"
#include "tensor/quant/detail/test_blocks.hpp"

namespace tensor::quant {
namespace {

using testing::random_blocks;
using testing::random_row;
using testing::supported_isas;

TEST(KTypeRows, GiveReferenceBitsAtEveryOffsetWithinALine) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (BlockType t : {BlockType::Q4_K, BlockType::Q5_K, BlockType::Q6_K}) {
    const auto& info = type_info(t);
    // One quad of blocks, a partial one, several (the step's rows of 1024 and 4096).
    for (std::size_t blocks : {1, 4, 5, 16}) {
      const std::size_t n = blocks * info.block_elems;
      const std::size_t row_bytes = *tensor::quant::row_bytes(t, n);
      const std::size_t rows = 3;
      const std::size_t size = rows * row_bytes;
      const auto w = random_blocks(t, rows * n, static_cast<std::uint32_t>(blocks));
      const auto act = random_row(n, 7, 3.0f);
      std::vector<std::uint8_t> a(*tensor::quant::row_bytes(info.partner, n));
      type_info(info.partner).ref.quantize(act.data(), a.data(), n);
      std::vector<float> want(rows);
      for (std::size_t r = 0; r < rows; ++r) want[r] = info.ref.dot(w.data() + r * row_bytes, a.data(), n);

      const std::size_t span = (size + 64 + page - 1) / page * page + 2 * page;
      void* map = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(map, MAP_FAILED);
      auto* bytes = static_cast<std::uint8_t*>(map);
      ASSERT_EQ(::mprotect(bytes, page, PROT_NONE), 0);
      ASSERT_EQ(::mprotect(bytes + span - page, page, PROT_NONE), 0);
      // Offset 64 stands for the rows ending on the guard page.
      for (std::size_t shift = 0; shift <= 64; ++shift) {
        std::uint8_t* at = shift == 64 ? bytes + span - page - size : bytes + page + shift;
        std::memcpy(at, w.data(), size);
        for (Isa isa : supported_isas()) {
          std::vector<float> y(rows + 1, -3.0f);
          kernels_for(t, isa).dot_rows(at, row_bytes, rows, a.data(), n, y.data());
          for (std::size_t r = 0; r < rows; ++r) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(y[r]), std::bit_cast<std::uint32_t>(want[r]))
                << to_string(t) << " " << to_string(isa) << " blocks=" << blocks << " shift=" << shift << " row " << r;
          }
          ASSERT_EQ(y[rows], -3.0f);
        }
      }
      ::munmap(map, span);
    }
  }
}

}  // namespace
}  // namespace tensor::quant
