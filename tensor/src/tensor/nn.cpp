// Concatenation and row gather.
#include <cstring>

#include <fmt/format.h>

#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"

namespace tensor {

// Every input is checked before anything is allocated. Each must have the first tensor's rank and
// match it on every axis except a. Their sizes along a are summed with an overflow check. For
// example, (2, 3), (2, 1) and (2, 0) along axis 1 give a total of 4, and the output is (2, 4).
static Result<Tensor> cat_impl(std::span<const Tensor> tensors, int axis) {
  if (tensors.empty()) return fail("cat: no tensors given");
  const Tensor& first = tensors[0];
  TENSOR_TRY(size_t a, resolve_axis(axis, first.rank()));
  size_t total = 0;
  for (const Tensor& t : tensors) {
    bool same = t.rank() == first.rank();
    for (size_t i = 0; same && i < t.rank(); ++i)
      if (i != a && t.shape()[i] != first.shape()[i]) same = false;
    if (!same)
      return fail(fmt::format("cat: shapes {} and {} differ outside axis {}", first.shape().to_string(),
                              t.shape().to_string(), a));
    auto s = checked_add(total, t.shape()[a]);
    if (!s) return fail("cat: size overflow");
    total = *s;
  }
  // A single input still goes through the shape checks, then that tensor itself is returned rather
  // than a copy.
  if (tensors.size() == 1) return first;
  TENSOR_TRY(Tensor out, Tensor::empty(first.shape().with(a, total)));
  // pos is the offset along a where the next input lands. An input of size 0 along a advances it
  // by nothing.
  size_t pos = 0;
  for (const Tensor& t : tensors) {
    TENSOR_CHECK(out.slice_set(t, static_cast<int>(a), pos));
    pos += t.shape()[a];
  }
  return out;
}

Result<Tensor> cat(std::span<const Tensor> tensors, int axis) {
  return detail::guarded("cat", [&] { return cat_impl(tensors, axis); });
}


Result<Tensor> embedding(const Tensor& table, std::span<const uint32_t> ids) {
  TENSOR_TRY(auto dims, table.dims2("embedding"));
  const auto [rows, width] = dims;
  // All ids are checked before the output is allocated, so a bad id fails with no partial result.
  for (uint32_t id : ids)
    if (id >= rows) return fail(fmt::format("embedding: id {} is out of range for a table of {} rows", id, rows));
  TENSOR_TRY(Tensor out, Tensor::empty(Shape{ids.size(), width}));
  // With no ids or a table of width 0 there is nothing to copy, and the data pointers are never
  // read.
  if (out.elem_count() == 0) return out;
  float* o = out.mutable_data();
  const float* t = table.data();
  // Strides count floats, so the table may be a transposed or narrowed view. When the column
  // stride is 1, each row is contiguous and is copied with one memcpy; otherwise it is gathered
  // element by element.
  const int64_t rs = table.stride(0), cs = table.stride(1);
  for (size_t i = 0; i < ids.size(); ++i) {
    const float* row = t + static_cast<int64_t>(ids[i]) * rs;
    if (cs == 1) {
      std::memcpy(o + i * width, row, width * sizeof(float));
    } else {
      for (size_t j = 0; j < width; ++j) o[i * width + j] = row[static_cast<int64_t>(j) * cs];
    }
  }
  return out;
}

}  // namespace tensor
