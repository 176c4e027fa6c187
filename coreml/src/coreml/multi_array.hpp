#pragma once
// Multi-arrays and half-float pixel buffers: the memory that model inputs and
// outputs live in.
//
// A MultiArray is a handle: copies refer to the same memory (as feature values
// do on the platform), so a write through one is seen by every holder and by
// the next prediction that reads the array. Sizes and strides are in elements
// and are handed out as signed numbers, as the platform does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coreml/error.hpp"

namespace coreml {

// Element types of multi-arrays (the format's array data type values).
enum class ArrayDataType : int32_t {
  Float16 = 0x10010,  // 65552
  Float32 = 0x10020,  // 65568
  Double = 0x10040,   // 65600
  Int32 = 0x20020,    // 131104
};

size_t element_size(ArrayDataType t) noexcept;

// One-component half-float pixel buffer, four-character code "L00h".
inline constexpr uint32_t kPixelFormatOneComponent16Half = 0x4C303068;
// Rows start at multiples of this many bytes, so a row of 3 halves takes 64 bytes.
inline constexpr size_t kPixelRowAlignmentBytes = 64;

// Status codes of pixel buffer calls (0 = success).
inline constexpr int32_t kPixelBufferSuccess = 0;
inline constexpr int32_t kPixelBufferInvalidArgument = -6661;
inline constexpr int32_t kPixelBufferAllocationFailed = -6662;
inline constexpr int32_t kPixelBufferInvalidPixelFormat = -6680;
inline constexpr int32_t kPixelBufferInvalidSize = -6681;

class PixelBuffer {
 public:
  // width x height pixels of `format` (only kPixelFormatOneComponent16Half), rows
  // padded to a multiple of `row_alignment_bytes` (a power of two), zero-filled.
  // Status 0 and a buffer, or a non-zero status (invalid size, unsupported
  // format, no memory) and null.
  static int32_t create(size_t width, size_t height, uint32_t format, std::shared_ptr<PixelBuffer>* out,
                        size_t row_alignment_bytes = kPixelRowAlignmentBytes);

  size_t width() const noexcept { return width_; }
  size_t height() const noexcept { return height_; }
  size_t bytes_per_row() const noexcept { return bytes_per_row_; }
  uint32_t format() const noexcept { return format_; }

  // Locking brackets CPU access: the base address is handed out only while at
  // least one lock is held. Flags 0 = read and write. Returns a status.
  int32_t lock_base_address(uint64_t flags) noexcept;
  int32_t unlock_base_address(uint64_t flags) noexcept;
  // The first byte of row 0 while locked, else null.
  void* base_address() const noexcept;

  // The memory regardless of locks, for arrays viewing the buffer.
  std::byte* memory() const noexcept { return data_.get(); }
  size_t size_bytes() const noexcept { return bytes_per_row_ * height_; }

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer() = default;

 private:
  struct Free {
    void operator()(std::byte* p) const noexcept;
  };
  PixelBuffer() = default;
  size_t width_ = 0, height_ = 0, bytes_per_row_ = 0;
  uint32_t format_ = 0;
  std::unique_ptr<std::byte[], Free> data_;
  int locks_ = 0;  // plain int: one thread uses a buffer at a time
};

class MultiArray {
 public:
  // An array that has no memory (shape [0]).
  MultiArray() = default;

  // A new dense row-major array of that shape and type, zero-filled. Fails on a
  // negative size, an unsupported type or a size that overflows.
  static Result<MultiArray> create(std::span<const int64_t> shape, ArrayDataType type);
  // A float16 view of a one-component half-float pixel buffer: the last size is
  // the width, the others multiply to the height; strides show the row padding.
  static Result<MultiArray> with_pixel_buffer(std::shared_ptr<PixelBuffer> buffer, std::span<const int64_t> shape);

  std::vector<int64_t> shape() const { return {shape_.begin(), shape_.end()}; }
  std::vector<int64_t> strides() const { return {strides_.begin(), strides_.end()}; }
  int64_t count() const noexcept;
  ArrayDataType data_type() const noexcept { return type_; }
  // First element; valid and writable while any handle of the array lives.
  void* data_pointer() const noexcept { return data_; }
  const std::shared_ptr<PixelBuffer>& pixel_buffer() const noexcept { return pixel_buffer_; }

  // The same memory (not a copy).
  bool same_as(const MultiArray& o) const noexcept { return data_ == o.data_ && owner_ == o.owner_; }

 private:
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  ArrayDataType type_ = ArrayDataType::Float32;
  void* data_ = nullptr;
  std::shared_ptr<void> owner_;
  std::shared_ptr<PixelBuffer> pixel_buffer_;
};

}  // namespace coreml
