#include "wav.hpp"

#include "base/numeric.hpp"

namespace vtts::wav {

namespace {

template <class T>
int16_t clamped_i16(T v) noexcept {
  // A NaN fails both tests and saturating_cast turns it into 0.
  if (v < T(-1)) v = T(-1);
  if (v > T(1)) v = T(1);
  return base::saturating_cast<int16_t>(v * T(32767));
}

}  // namespace

int16_t Sample<float>::to_i16(const float& value) noexcept { return clamped_i16(value); }
int16_t Sample<double>::to_i16(const double& value) noexcept { return clamped_i16(value); }

}  // namespace vtts::wav
