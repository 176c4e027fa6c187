/*
 * Holds tensor shapes of up to kMaxRank axes in a fixed array with a rank count, and derives new
 * shapes from old ones. Shapes built from run-time data go through from(), which bounds the rank
 * and the product of the non-zero dimensions so that strides fit int64; the initializer-list
 * constructor only checks the rank. broadcast_shapes aligns trailing axes and sends its result
 * through from(). The checked_mul and checked_add helpers back from() and the callers that size
 * buffers.
 */
#include "tensor/shape.hpp"

#include <cstdlib>

#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tensor {

Shape::Shape(std::initializer_list<size_t> dims) {
  if (dims.size() > kMaxRank) std::abort();  // programming error: ranks above 5 are never built
  for (size_t d : dims) dims_[rank_++] = d;
}

Result<Shape> Shape::from(std::span<const size_t> dims) {
  if (dims.size() > kMaxRank)
    return fail(fmt::format("a shape of {} dimensions is not supported (at most {})", dims.size(), kMaxRank));
  Shape s;
  // Strides are signed 64-bit and skip empty axes: a zero dimension must not
  // hide that the others multiply past that range ([0, 2^40, 2^40]).
  size_t span = 1;
  for (size_t d : dims) {
    // A zero axis counts as 1 so that the later axes are still checked: for [0, 2^40, 2^40] the
    // span reaches 2^80 and fails, although the element count is 0.
    auto c = checked_mul(span, d == 0 ? 1 : d);
    if (!c || *c > static_cast<size_t>(INT64_MAX))
      return fail(fmt::format("shape element count overflows: the dimensions {} multiply past 2^63",
                              fmt::join(dims, " x ")));
    span = *c;
    s.dims_[s.rank_++] = d;
  }
  return s;
}

size_t Shape::elem_count() const noexcept {
  size_t n = 1;
  for (size_t i = 0; i < rank_; ++i) {
    size_t r;
    // Saturates rather than wraps. Only a constructor-built shape can get here, since from()
    // already caps the product.
    if (__builtin_mul_overflow(n, dims_[i], &r)) return SIZE_MAX;
    n = r;
  }
  return n;
}

std::string Shape::to_string() const {
  std::string s = "[";
  for (size_t i = 0; i < rank_; ++i) {
    if (i) s += ", ";
    s += std::to_string(dims_[i]);
  }
  s += "]";
  return s;
}

Shape Shape::with(size_t axis, size_t size) const noexcept {
  Shape s = *this;
  // The axis must be below rank_, which the caller checks; the rank is unchanged.
  s.dims_[axis] = size;
  return s;
}

Shape Shape::without(size_t axis) const noexcept {
  Shape s;
  for (size_t i = 0; i < rank_; ++i)
    if (i != axis) s.dims_[s.rank_++] = dims_[i];
  return s;
}

Shape Shape::inserted(size_t axis, size_t size) const noexcept {
  Shape s;
  // Runs up to and including rank_, so axis == rank_ appends: for [2, 3] with axis 2, the loop
  // copies 2 and 3 and then adds size at i = 2.
  for (size_t i = 0; i <= rank_; ++i) {
    if (i == axis) s.dims_[s.rank_++] = size;
    if (i < rank_) s.dims_[s.rank_++] = dims_[i];
  }
  return s;
}

bool operator==(const Shape& a, const Shape& b) noexcept {
  if (a.rank_ != b.rank_) return false;
  for (size_t i = 0; i < a.rank_; ++i)
    if (a.dims_[i] != b.dims_[i]) return false;
  return true;
}

Result<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
  const size_t rank = std::max(a.rank(), b.rank());
  std::array<size_t, kMaxRank> out{};
  for (size_t i = 0; i < rank; ++i) {
    // i counts from the last axis, and the shorter shape is padded with 1s on the left. For [3, 1]
    // and [4, 1, 5]: i=0 takes 5 (da is 1), i=1 takes 3 (db is 1), i=2 takes 4, giving [4, 3, 5].
    const size_t da = i < a.rank() ? a[a.rank() - 1 - i] : 1;
    const size_t db = i < b.rank() ? b[b.rank() - 1 - i] : 1;
    size_t d;
    if (da == db || db == 1) d = da;
    else if (da == 1) d = db;
    else return fail(fmt::format("shapes {} and {} do not broadcast", a.to_string(), b.to_string()));
    out[rank - 1 - i] = d;
  }
  // Goes through from() so that the broadcast result's element count is checked like any run-time
  // shape.
  return Shape::from(std::span<const size_t>(out.data(), rank));
}

Result<size_t> resolve_axis(int axis, size_t rank) {
  const long r = static_cast<long>(rank);
  // Negative axes count from the end: -1 at rank 3 gives 2, while -4 gives -1 and fails. At rank 0
  // every axis fails.
  const long a = axis < 0 ? r + axis : axis;
  if (a < 0 || a >= r) return fail(fmt::format("axis {} out of range for a tensor of rank {}", axis, rank));
  return static_cast<size_t>(a);
}

std::optional<size_t> checked_mul(size_t a, size_t b) noexcept {
  size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<size_t> checked_add(size_t a, size_t b) noexcept {
  size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace tensor
