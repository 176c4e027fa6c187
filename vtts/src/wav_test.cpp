/*
 * Runs one table of doubles through both precisions and expects the same 16-bit result from each,
 * covering clamping, truncation, signed zero, NaN and both infinities.
 */
#include "wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vtts::wav {
namespace {

TEST(SampleToI16, ClampsScalesAndTruncatesInEitherPrecision) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    int16_t want;
  } cases[] = {
      {1.0, 32767},  {-1.0, -32767}, {0.5, 16383},  {-0.5, -16383}, {0.99999, 32766}, {2.0, 32767},
      {-3.0, -32767}, {0.0, 0},      {-0.0, 0},     {1e-9, 0},       {nan, 0},        {inf, 32767},
      {-inf, -32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Sample<double>::to_i16(c.in), c.want);
    // The float cast keeps each answer: 0.99999f times 32767 is about 32766.67, which still
    // truncates to 32766.
    EXPECT_EQ(Sample<float>::to_i16(static_cast<float>(c.in)), c.want);
  }
}

}  // namespace
}  // namespace vtts::wav
