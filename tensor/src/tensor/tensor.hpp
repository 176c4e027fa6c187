#pragma once
// Tensor: a strided view of 32-bit floats in reference-counted storage.
//
// Copying a Tensor copies the handle: both share the storage (a "clone").
// Views (narrow, reshape of contiguous data, transpose, broadcast_as,
// unsqueeze, squeeze) share storage too; every computing operation returns a
// new contiguous tensor. The only writes into existing storage are
// slice_set() and the explicit mutable_data() of a tensor the caller owns.
// Reference counts are atomic (std::shared_ptr): handles may cross threads.
//
// Every fallible operation returns Result<T>; shapes are checked and an
// error names the operation and both shapes. Axes may be negative (-1 = last).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tensor/result.hpp"
#include "tensor/shape.hpp"

namespace tensor {

// Backing memory of one or more tensors: owned (64-byte aligned) or borrowed
// from an owner (a memory-mapped file), which then is read-only.
class Storage {
 public:
  // n floats, 64-byte aligned, uninitialised.
  static Result<std::shared_ptr<Storage>> allocate(size_t n);
  // n floats, 64-byte aligned, all zero. Large ones are fresh pages from the
  // system, zero without being written: a key/value buffer of a thousand
  // positions costs no filling and no page faults until it is used.
  static Result<std::shared_ptr<Storage>> allocate_zeroed(size_t n);
  // Takes a vector over (no copy); writable.
  static std::shared_ptr<Storage> adopt(std::vector<float> values);
  // Borrowed memory kept alive by owner; never written.
  static std::shared_ptr<Storage> borrow(std::shared_ptr<const void> owner, const float* data, size_t n);

  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const float* data() const noexcept { return data_; }
  float* mutable_data() noexcept { return writable_ ? const_cast<float*>(data_) : nullptr; }
  size_t size() const noexcept { return size_; }
  bool is_writable() const noexcept { return writable_; }

 private:
  Storage() = default;
  const float* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
  bool owns_ = false;
  bool mapped_ = false;  // owned pages of allocate_zeroed
  std::shared_ptr<const void> owner_;
};

class Tensor {
 public:
  // An empty tensor of shape [0].
  Tensor();

  // ---- creation (new contiguous storage) ----
  static Result<Tensor> zeros(const Shape& shape);
  static Result<Tensor> ones(const Shape& shape);
  static Result<Tensor> full(const Shape& shape, float value);
  // Uninitialised contents: for outputs that are written whole.
  static Result<Tensor> empty(const Shape& shape);
  // Takes the vector over (no copy); values.size() must equal the element count.
  static Result<Tensor> from_vec(std::vector<float> values, const Shape& shape);
  // Copies the values.
  static Result<Tensor> from_span(std::span<const float> values, const Shape& shape);
  static Tensor scalar(float value);
  // A contiguous view over storage (used by the weight store for mapped files).
  static Result<Tensor> from_storage(std::shared_ptr<Storage> storage, size_t offset, const Shape& shape);

  // ---- layout ----
  const Shape& shape() const noexcept { return shape_; }
  size_t rank() const noexcept { return shape_.rank(); }
  // Size of an axis (negative counts from the end); 0 for an axis the tensor does
  // not have. Use dims3() and friends where the rank comes from input.
  size_t dim(int axis) const noexcept;
  size_t elem_count() const noexcept { return shape_.elem_count(); }
  // Stride in elements of each axis (0 on broadcast axes).
  std::span<const int64_t> strides() const noexcept { return {strides_.data(), shape_.rank()}; }
  int64_t stride(int axis) const noexcept;  // 0 for an axis the tensor does not have
  size_t offset() const noexcept { return offset_; }
  // Row-major with no gaps (a tensor with no elements counts as contiguous).
  bool is_contiguous() const noexcept;
  bool shares_storage_with(const Tensor& other) const noexcept {
    return storage_ != nullptr && storage_ == other.storage_;
  }
  const std::shared_ptr<Storage>& storage() const noexcept { return storage_; }

  // The dims of a tensor of known rank; fails naming `op` otherwise.
  Result<std::array<size_t, 1>> dims1(std::string_view op = "dims1") const;
  Result<std::array<size_t, 2>> dims2(std::string_view op = "dims2") const;
  Result<std::array<size_t, 3>> dims3(std::string_view op = "dims3") const;
  Result<std::array<size_t, 4>> dims4(std::string_view op = "dims4") const;
  Result<std::array<size_t, 5>> dims5(std::string_view op = "dims5") const;

  // ---- element access ----
  // Pointer to the first element; element (i0, i1, ...) is at data()[sum ik * stride(k)].
  // Null for a tensor with no elements.
  const float* data() const noexcept;
  // Writable pointer for a caller that owns fresh storage (empty/zeros): null when
  // the storage is read-only. Writing through it is visible in every view sharing the storage.
  float* mutable_data() noexcept;
  // The values in row-major order (a copy), any layout.
  std::vector<float> to_vec() const;
  // The single value of a one-element tensor.
  Result<float> item() const;

  // ---- views (share storage) ----
  Result<Tensor> narrow(int axis, size_t start, size_t len) const;
  // A view when contiguous, else a contiguous copy reshaped. Element counts must match.
  Result<Tensor> reshape(const Shape& shape) const;
  Result<Tensor> transpose(int axis_a, int axis_b) const;
  // Transpose of the last two axes.
  Result<Tensor> t() const;
  Result<Tensor> broadcast_as(const Shape& shape) const;
  // Numpy-style: leading axes are added, axes of size 1 stretch (stride 0).
  Result<Tensor> unsqueeze(int axis) const;
  Result<Tensor> squeeze(int axis) const;  // the axis must have size 1

  // ---- copies ----
  // This tensor when already contiguous (shared), else a contiguous copy.
  Result<Tensor> contiguous() const;
  // Always a new contiguous copy.
  Result<Tensor> copy() const;

  // ---- in-place write ----
  // Writes src into this tensor at positions start .. start + len(src) of axis;
  // every other axis must match. Checked before any element is written: on error
  // nothing changed. Fails on read-only storage. src may alias this tensor.
  Result<void> slice_set(const Tensor& src, int axis, size_t start);

  // ---- element-wise (new contiguous tensor of the same shape) ----
  Result<Tensor> add(const Tensor& other) const;  // same shape
  Result<Tensor> sub(const Tensor& other) const;
  Result<Tensor> mul(const Tensor& other) const;
  Result<Tensor> div(const Tensor& other) const;
  Result<Tensor> broadcast_add(const Tensor& other) const;  // numpy broadcasting
  Result<Tensor> broadcast_sub(const Tensor& other) const;
  Result<Tensor> broadcast_mul(const Tensor& other) const;
  Result<Tensor> broadcast_div(const Tensor& other) const;
  // x * mul + add, rounded after the product and after the sum (no fused multiply-add).
  Result<Tensor> affine(float mul, float add) const;
  Result<Tensor> add_scalar(float v) const;
  Result<Tensor> mul_scalar(float v) const;
  Result<Tensor> neg() const;
  Result<Tensor> sqr() const;
  Result<Tensor> sqrt() const;
  Result<Tensor> rsqrt() const;  // 1 / sqrt(x)
  Result<Tensor> recip() const;  // 1 / x
  Result<Tensor> exp() const;
  Result<Tensor> sigmoid() const;  // 1 / (1 + exp(-x))
  Result<Tensor> silu() const;     // x * sigmoid(x), computed as x / (1 + exp(-x))
  Result<Tensor> elu(float alpha) const;  // x > 0 ? x : alpha * (exp(x) - 1)
  Result<Tensor> erf() const;
  Result<Tensor> gelu_erf() const;  // 0.5 * x * (1 + erf(x / sqrt(2)))
  Result<Tensor> tanh() const;
  Result<Tensor> cos() const;
  Result<Tensor> sin() const;

  // ---- reductions (fixed summation order, see ops.hpp) ----
  Result<Tensor> sum_keepdim(int axis) const;  // the axis becomes 1
  Result<Tensor> sum(int axis) const;          // the axis is removed
  Result<Tensor> max_keepdim(int axis) const;  // NaN propagates

  // ---- products ----
  // (..., M, K) x (..., K, N) -> (..., M, N); leading axes broadcast. Either
  // operand may be a strided view (e.g. a transposed one).
  Result<Tensor> matmul(const Tensor& other) const;

  // Shape and a few values, for messages and debugging.
  std::string debug_string() const;

 private:
  Tensor(std::shared_ptr<Storage> storage, size_t offset, Shape shape, std::array<int64_t, kMaxRank> strides)
      : storage_(std::move(storage)), offset_(offset), shape_(shape), strides_(strides) {}
  friend struct TensorAccess;

  std::shared_ptr<Storage> storage_;
  size_t offset_ = 0;
  Shape shape_;
  std::array<int64_t, kMaxRank> strides_{};
};

// Row-major strides of a shape.
std::array<int64_t, kMaxRank> contiguous_strides(const Shape& shape) noexcept;

}  // namespace tensor
