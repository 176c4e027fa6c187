/*
 * Allocates and describes the memory behind multi-arrays and half-float pixel buffers. Both get
 * their blocks from aligned_zeroed, which hands out zero-filled 64-byte-aligned memory released
 * with std::free, and both guard sizes with overflow-checked products and a 2^40-byte cap. A
 * MultiArray either owns its block through a shared owner or views a PixelBuffer, which it then
 * keeps alive and whose padded rows set its strides. PixelBuffer locking only gates base_address;
 * array views read memory() directly.
 */
#include "coreml/multi_array.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace coreml {
namespace {

// Returns false when a * b does not fit in size_t; otherwise writes the product and returns true.
bool checked_mul(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

std::string shape_text(std::span<const int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

void* aligned_zeroed(size_t bytes) {
  // std::aligned_alloc wants a size that is a multiple of the alignment, so sizes round up to 64:
  // 6 bytes become 64, 130 become 192. A zero size still gets 64 bytes, so a successful call is
  // never null.
  const size_t rounded = (bytes + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
  if (p) std::memset(p, 0, rounded == 0 ? 64 : rounded);
  return p;
}

}  // namespace

// 0 marks a value outside the enum; MultiArray::create reports it as unsupported.
size_t element_size(ArrayDataType t) noexcept {
  switch (t) {
    case ArrayDataType::Float16: return 2;
    case ArrayDataType::Float32: return 4;
    case ArrayDataType::Double: return 8;
    case ArrayDataType::Int32: return 4;
  }
  return 0;
}

void PixelBuffer::Free::operator()(std::byte* p) const noexcept { std::free(p); }

int32_t PixelBuffer::create(size_t width, size_t height, uint32_t format, std::shared_ptr<PixelBuffer>* out,
                            size_t row_alignment_bytes) {
  *out = nullptr;
  // A power of two has exactly one bit set, so x & (x - 1) is 0 only for those; 0 is rejected
  // first.
  if (row_alignment_bytes == 0 || (row_alignment_bytes & (row_alignment_bytes - 1)) != 0) return kPixelBufferInvalidArgument;
  if (format != kPixelFormatOneComponent16Half) return kPixelBufferInvalidPixelFormat;
  if (width == 0 || height == 0) return kPixelBufferInvalidSize;
  size_t row = 0, total = 0;
  // Each pixel is one 2-byte half, and row bytes round up to the alignment: width 3 gives 6 bytes,
  // padded to 64; width 40 gives 80, padded to 128.
  if (!checked_mul(width, 2, &row)) return kPixelBufferInvalidSize;
  if (row > SIZE_MAX - row_alignment_bytes) return kPixelBufferInvalidSize;
  row = (row + row_alignment_bytes - 1) / row_alignment_bytes * row_alignment_bytes;
  // Caps the buffer at 2^40 bytes, the same cap MultiArray::create uses.
  if (!checked_mul(row, height, &total) || total > (size_t{1} << 40)) return kPixelBufferInvalidSize;
  auto* mem = static_cast<std::byte*>(aligned_zeroed(total));
  if (!mem) return kPixelBufferAllocationFailed;
  // nothrow new, so on failure the raw block has no owner yet and is freed here by hand.
  std::shared_ptr<PixelBuffer> b(new (std::nothrow) PixelBuffer());
  if (!b) {
    std::free(mem);
    return kPixelBufferAllocationFailed;
  }
  b->width_ = width;
  b->height_ = height;
  b->bytes_per_row_ = row;
  b->format_ = format;
  b->data_.reset(mem);
  *out = std::move(b);
  return kPixelBufferSuccess;
}

// The flags are ignored; each lock must be matched by an unlock before base_address returns null
// again.
int32_t PixelBuffer::lock_base_address(uint64_t) noexcept {
  ++locks_;
  return kPixelBufferSuccess;
}

// Unlocking with no lock held fails and leaves the count at 0.
int32_t PixelBuffer::unlock_base_address(uint64_t) noexcept {
  if (locks_ == 0) return kPixelBufferInvalidArgument;
  --locks_;
  return kPixelBufferSuccess;
}

void* PixelBuffer::base_address() const noexcept { return locks_ > 0 ? data_.get() : nullptr; }

// n is the element count: an empty shape gives 1, a rank-0 array of one element, and any zero size
// gives 0, for which aligned_zeroed still returns a 64-byte block.
Result<MultiArray> MultiArray::create(std::span<const int64_t> shape, ArrayDataType type) {
  const size_t esize = element_size(type);
  if (esize == 0) return fail(Error::Unsupported, fmt::format("unsupported multi-array data type {}", static_cast<int32_t>(type)));
  size_t n = 1;
  for (const int64_t d : shape) {
    if (d < 0) return fail(Error::Generic, fmt::format("multi-array shape {} has a negative size", shape_text(shape)));
    if (!checked_mul(n, static_cast<size_t>(d), &n))
      return fail(Error::Generic, fmt::format("multi-array shape {} is too large", shape_text(shape)));
  }
  size_t bytes = 0;
  if (!checked_mul(n, esize, &bytes) || bytes > (size_t{1} << 40))
    return fail(Error::Generic, fmt::format("multi-array shape {} is too large", shape_text(shape)));
  void* mem = aligned_zeroed(bytes);
  if (!mem) return fail(Error::Generic, fmt::format("out of memory for a multi-array of shape {}", shape_text(shape)));
  MultiArray a;
  a.shape_.assign(shape.begin(), shape.end());
  a.strides_.assign(shape.size(), 1);
  // Row-major strides: each is the next stride times the next size, so shape [2,3,4] gets
  // [12,4,1].
  for (size_t i = shape.size(); i-- > 1;) a.strides_[i - 1] = a.strides_[i] * shape[i];
  a.type_ = type;
  a.data_ = mem;
  // owner_ frees the block with std::free, matching aligned_alloc; every copy of the array shares
  // it.
  a.owner_ = std::shared_ptr<void>(mem, [](void* p) { std::free(p); });
  return a;
}

Result<MultiArray> MultiArray::with_pixel_buffer(std::shared_ptr<PixelBuffer> buffer, std::span<const int64_t> shape) {
  if (!buffer) return fail(Error::Generic, "no pixel buffer");
  if (buffer->format() != kPixelFormatOneComponent16Half)
    return fail(Error::Unsupported, "only one-component half-float pixel buffers back multi-arrays");
  if (shape.empty()) return fail(Error::Generic, "a pixel-buffer multi-array needs at least one dimension");
  // Every size but the last multiplies to the height, so [2,4,3] needs a buffer 3 wide and 8 high.
  size_t height = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) {
    if (shape[i] < 0 || !checked_mul(height, static_cast<size_t>(shape[i]), &height))
      return fail(Error::Generic, fmt::format("shape {} does not fit a pixel buffer", shape_text(shape)));
  }
  if (shape.back() < 0 || static_cast<size_t>(shape.back()) != buffer->width() || height != buffer->height())
    return fail(Error::Generic, fmt::format("shape {} does not match a {}x{} pixel buffer", shape_text(shape),
                                            buffer->width(), buffer->height()));
  MultiArray a;
  a.shape_.assign(shape.begin(), shape.end());
  a.strides_.assign(shape.size(), 1);
  if (shape.size() >= 2) {
    // The second-to-last stride is the padded row length in halves and the outer strides build on
    // it: a 3-wide buffer with 64-byte rows gives 32, and shape [2,4,3] gets strides [128,32,1].
    a.strides_[shape.size() - 2] = static_cast<int64_t>(buffer->bytes_per_row() / 2);
    for (size_t i = shape.size() - 2; i-- > 0;) a.strides_[i] = a.strides_[i + 1] * shape[i + 1];
  }
  a.type_ = ArrayDataType::Float16;
  a.data_ = buffer->memory();
  // The array keeps the buffer alive through owner_ and reads memory(), so its data does not
  // depend on the lock count.
  a.owner_ = buffer;
  a.pixel_buffer_ = std::move(buffer);
  return a;
}

// Product of the sizes; 1 for an empty shape.
int64_t MultiArray::count() const noexcept {
  int64_t n = 1;
  for (const int64_t d : shape_) n *= d;
  return n;
}

}  // namespace coreml
