#pragma once
// Sample conversions for callers that write 16-bit audio.
#include <cstdint>

namespace vtts::wav {

// A float sample type with its 16-bit PCM form: clamped to [-1, 1], scaled by
// 32767 in the sample's own precision and truncated toward zero, so the
// results are symmetric (-1.0 -> -32767) and NaN gives 0.
//   Sample<float>::to_i16(0.5f) == 16383
template <class T>
struct Sample;

template <>
struct Sample<float> {
  static int16_t to_i16(const float& value) noexcept;
};

template <>
struct Sample<double> {
  static int16_t to_i16(const double& value) noexcept;
};

}  // namespace vtts::wav
