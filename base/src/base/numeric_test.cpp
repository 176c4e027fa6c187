/*
 * Checks saturating conversion and arithmetic at their edges: NaN, infinities, values just beyond
 * a type's range, and wraparound.
 */
#include "base/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Numeric, SaturatingCastFromFloat) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(base::saturating_cast<int32_t>(std::nanf("")), 0);
  EXPECT_EQ(base::saturating_cast<int32_t>(inf), INT32_MAX);
  EXPECT_EQ(base::saturating_cast<int32_t>(-inf), INT32_MIN);
  // 3e9 is beyond INT32_MAX (about 2.147e9), so the result clamps to INT32_MAX.
  EXPECT_EQ(base::saturating_cast<int32_t>(3e9f), INT32_MAX);
  // The conversion truncates toward zero, giving -2, not -3.
  EXPECT_EQ(base::saturating_cast<int32_t>(-2.9f), -2);
  EXPECT_EQ(base::saturating_cast<uint8_t>(-1.0f), 0);
  EXPECT_EQ(base::saturating_cast<uint8_t>(255.9f), 255);
  EXPECT_EQ(base::saturating_cast<int64_t>(9.3e18), INT64_MAX);
  // 1.8e19 is exact as a double and below 2^64, so it converts unchanged.
  EXPECT_EQ(base::saturating_cast<uint64_t>(1.8e19), 18000000000000000000ull);
  EXPECT_EQ(base::saturating_cast<uint64_t>(1.9e19), UINT64_MAX);
}

TEST(Numeric, SaturatingIntegerArithmetic) {
  EXPECT_EQ(base::saturating_cast<uint8_t>(300), 255);
  EXPECT_EQ(base::saturating_cast<int8_t>(-300), -128);
  // The sum wraps to 3, which is less than a, so the result is SIZE_MAX.
  EXPECT_EQ(base::saturating_add<std::size_t>(SIZE_MAX - 1, 5), SIZE_MAX);
  EXPECT_EQ(base::saturating_sub<std::size_t>(3, 5), 0u);
  EXPECT_EQ(base::saturating_mul<std::size_t>(SIZE_MAX / 2, 3), SIZE_MAX);
  EXPECT_EQ(base::saturating_mul<uint32_t>(7, 6), 42u);
}

}  // namespace
