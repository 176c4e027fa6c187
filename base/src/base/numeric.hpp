#pragma once
// Numeric conversions with defined results everywhere.
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace base {

// Float to integer as a saturating conversion: NaN gives 0, values beyond the
// target's range give its minimum or maximum, everything else truncates toward
// zero. (A plain cast of an out-of-range float is undefined behaviour.)
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From v) noexcept {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  // max() may not be representable; compare against 2^digits instead.
  constexpr From limit = static_cast<From>(std::numeric_limits<To>::max());
  if (v >= limit) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// Integer to integer, clamped to the target's range.
template <std::integral To, std::integral From>
constexpr To saturating_cast(From v) noexcept {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// a + b and a * b clamped to the type's maximum (unsigned budgets never wrap).
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T r = a + b;
  return r < a ? std::numeric_limits<T>::max() : r;
}
template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) noexcept {
  return a > b ? a - b : 0;
}
template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) noexcept {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// Index of the first NaN or infinity in `values`; none when all are finite.
inline std::optional<std::size_t> first_non_finite(std::span<const float> values) noexcept {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return i;
  return std::nullopt;
}

inline bool all_finite(std::span<const float> values) noexcept { return !first_non_finite(values); }

}  // namespace base
