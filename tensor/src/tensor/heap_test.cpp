#include "tensor/heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tensor {
namespace {

// The smaps entry of the mapping holding `address`: whether the kernel may
// back it with huge pages.
bool huge_page_eligible(const void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find('-') < line.find(' ')) {
      inside = lo <= a && a < hi;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return line.find('1') != std::string::npos;
    }
  }
  return false;
}

// Run in a process of its own (the policy is process-wide): blocks of a few
// megabytes allocated afterwards, from any thread, lie in memory advised to
// use huge pages.
TEST(HugePageHeap, BigBlocksComeFromTheAdvisedHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the C heap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!use_huge_page_heap(std::size_t{256} << 20)) std::exit(2);
        std::vector<float> block(std::size_t{2} << 20, 1.0f);  // 8 MiB
        std::exit(huge_page_eligible(block.data()) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(use_huge_page_heap(4096));  // smaller than a block it must hold
}

}  // namespace
}  // namespace tensor
