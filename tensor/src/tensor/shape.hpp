#pragma once
// Shape of a tensor: rank 0 (a scalar) to 5, any axis may be 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "tensor/result.hpp"

namespace tensor {

inline constexpr size_t kMaxRank = 5;

class Shape {
 public:
  Shape() = default;  // rank 0: one element
  // rank <= kMaxRank (a programming error otherwise: aborts)
  Shape(std::initializer_list<size_t> dims);
  // From sizes read at run time (files, computed ranks): checks the rank and that
  // the product of the non-zero dimensions fits a signed 64-bit stride.
  static Result<Shape> from(std::span<const size_t> dims);

  size_t rank() const noexcept { return rank_; }
  size_t operator[](size_t axis) const noexcept { return dims_[axis]; }
  std::span<const size_t> dims() const noexcept { return {dims_.data(), rank_}; }
  // Product of the dims (1 for rank 0). Shapes made by from() never overflow;
  // a shape built from an initializer list saturates at SIZE_MAX.
  size_t elem_count() const noexcept;

  // "[2, 3]"; a scalar is "[]".
  std::string to_string() const;

  // The same shape with one axis changed / removed / inserted (caller checks the axis).
  Shape with(size_t axis, size_t size) const noexcept;
  Shape without(size_t axis) const noexcept;
  Shape inserted(size_t axis, size_t size) const noexcept;

  friend bool operator==(const Shape& a, const Shape& b) noexcept;

 private:
  std::array<size_t, kMaxRank> dims_{};
  size_t rank_ = 0;
};

// Numpy broadcasting of two shapes (trailing axes aligned; size 1 stretches).
Result<Shape> broadcast_shapes(const Shape& a, const Shape& b);

// Resolves a possibly negative axis (-1 = last) against a rank.
Result<size_t> resolve_axis(int axis, size_t rank);

// Overflow-checked size arithmetic for sizes read from files.
std::optional<size_t> checked_mul(size_t a, size_t b) noexcept;
std::optional<size_t> checked_add(size_t a, size_t b) noexcept;

}  // namespace tensor
