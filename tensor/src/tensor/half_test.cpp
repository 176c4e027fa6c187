#include "tensor/half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace {

using tensor::f32_to_f16;
using tensor::f16_to_f32;

TEST(Half, EveryHalfRoundTripsThroughFloat) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = f16_to_f32(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) {
      ASSERT_EQ(h & 0x7C00u, 0x7C00u) << std::hex << h;
      continue;
    }
    ASSERT_EQ(f32_to_f16(f), h) << std::hex << h;
  }
}

TEST(Half, DecodesFieldsExactly) {
  struct Case {
    std::uint16_t h;
    float want;
  } cases[] = {
      {0x0000, 0.0f},       {0x8000, -0.0f},         {0x3C00, 1.0f},
      {0xC000, -2.0f},      {0x7BFF, 65504.0f},      {0x0001, 0x1p-24f},
      {0x03FF, 1023 * 0x1p-24f}, {0x0400, 0x1p-14f}, {0x3555, 0x1.554p-2f},
      {0x7C00, std::numeric_limits<float>::infinity()},
      {0xFC00, -std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(c.h)), std::bit_cast<std::uint32_t>(c.want));
  }
}

TEST(Half, RoundsToNearestEven) {
  struct Case {
    float in;
    std::uint16_t want;
  } cases[] = {
      {1.0f + 0x1p-11f, 0x3C00},            // tie between 1 and 1+2^-10: even is 1
      {1.0f + 3 * 0x1p-11f, 0x3C02},        // tie: rounds up to the even pattern
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01}, // just above the tie
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},                   // midpoint to 65536 goes to inf (even)
      {-65520.0f, 0xFC00},
      {1e10f, 0x7C00},
      {0x1p-25f, 0x0000},                   // half of the smallest subnormal: tie to 0
      {3 * 0x1p-26f, 0x0001},
      {0x1p-25f + 0x1p-40f, 0x0001},
      {3 * 0x1p-25f, 0x0002},               // tie between 1 and 2: even
      {5 * 0x1p-25f, 0x0002},               // tie between 2 and 3: even
      {0x1p-14f - 0x1p-25f, 0x0400},        // rounds up into the normal range
      {-0.0f, 0x8000},
      {-1e-30f, 0x8000},
      {0.0f, 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(f32_to_f16(c.in), c.want);
  }
}

TEST(Half, NanStaysNan) {
  EXPECT_EQ(f32_to_f16(std::numeric_limits<float>::quiet_NaN()) & 0x7E00u, 0x7E00u);
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7E00)));
}

#if defined(__F16C__)
// The vector kernels convert block scales with the F16C instructions.
TEST(Half, DecodingAgreesWithHardwareConversion) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float hw = _cvtsh_ss(static_cast<unsigned short>(h));
    if (std::isnan(hw)) continue;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(static_cast<std::uint16_t>(h))), std::bit_cast<std::uint32_t>(hw))
        << std::hex << h;
  }
}

TEST(Half, AgreesWithHardwareConversion) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 2'000'000; ++i) {
    // Random bit patterns cover every exponent, including overflow and underflow.
    const float f = std::bit_cast<float>(bits(rng));
    if (std::isnan(f)) continue;
    const auto hw = static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
    ASSERT_EQ(f32_to_f16(f), hw) << std::hexfloat << f;
  }
}
#endif

}  // namespace
