/*
 * Gives block-quantised weight matrices their f32 entry points and lets the weight store decode
 * block tensors. A QuantMatrix is built either by quantising a rank-2 f32 tensor row by row into
 * blocks it owns, or by taking stored bytes whose size must match rows x cols of the block type.
 * Its product quantises activations into a per-thread scratch buffer and hands them with the
 * blocks to quant::matmul. Decoding to f32 goes through decode_blocks, the same function the
 * weight store receives at static initialisation.
 */
#include "tensor/quant/quant_matrix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <vector>

#include "tensor/quant/matmul.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/weight_store.hpp"

namespace tensor::quant {

namespace {

// Indexed by the BlockType enumerator's value, so this order must match BlockType's declaration
// order for to_dtype and block_type_of to agree.
constexpr DType dtypes[block_type_count] = {DType::Q8_0, DType::Q8_1, DType::Q8_K, DType::Q6_K, DType::Q5_0,
                                            DType::Q5_1, DType::Q5_K, DType::Q4_0, DType::Q4_1, DType::Q4_K};

// Rejects a byte span that is not exactly row_bytes for the element count, so a short or padded
// tensor never reaches the kernel.
Result<void> decode_blocks(DType dtype, std::span<const std::byte> blocks, std::span<float> out) {
  const auto t = block_type_of(dtype);
  if (!t) return fail(fmt::format("block type {} is not supported", dtype_name(dtype)));
  // Fails when out.size() is not a whole number of blocks, which also makes blocks_total below
  // exact.
  TENSOR_TRY(const std::size_t want, row_bytes(*t, out.size()));
  if (blocks.size() != want) {
    return fail(fmt::format("{} bytes of {} blocks cannot hold {} elements", blocks.size(), to_string(*t), out.size()));
  }
  const auto dequantize = kernels(*t).dequantize;
  const auto& info = type_info(*t);
  // Chunks of 256 blocks; every element is decoded on its own, so the split
  // does not change the values.
  const std::size_t blocks_total = out.size() / info.block_elems;
  // For example, 1024 Q4_0 elements are 32 blocks, all in one chunk; each chunk's byte and element
  // offsets are both begin times the per-block sizes.
  parallel_for_range(blocks_total, 256, [&](std::size_t begin, std::size_t end) {
    dequantize(blocks.data() + begin * info.block_bytes, out.data() + begin * info.block_elems,
               (end - begin) * info.block_elems);
  });
  return {};
}

// Per-thread activation scratch, grown as needed: the product never allocates
// once the largest shape has been seen.
std::span<std::byte> scratch(std::size_t bytes) {
  // Never shrinks, and the returned span is exactly `bytes` long even when the buffer is larger; a
  // later, larger call on the same thread reallocates it.
  thread_local std::vector<std::byte> buffer;
  if (buffer.size() < bytes) buffer.resize(bytes);
  return {buffer.data(), bytes};
}

}  // namespace

// Precondition: t is a real enumerator below block_type_count, since the cast indexes the table
// unchecked.
DType to_dtype(BlockType t) noexcept { return dtypes[static_cast<std::size_t>(t)]; }

// Linear scan of the table; a DType absent from it (Q2_K in the tests) yields nullopt.
std::optional<BlockType> block_type_of(DType d) noexcept {
  for (std::size_t i = 0; i < block_type_count; ++i) {
    if (dtypes[i] == d) return static_cast<BlockType>(i);
  }
  return std::nullopt;
}

void install_block_decoder() noexcept { set_block_decoder(decode_blocks); }

namespace {
// Any program that links the quantised matrices can read block tensors as
// f32 from the start (the store's decoder slot is constant-initialised, so
// setting it during static initialisation is safe).
[[maybe_unused]] const bool decoder_installed = (install_block_decoder(), true);
}  // namespace

// Rejects inputs that are not rank 2, rows whose length is not a multiple of the block size, and
// sizes whose byte count overflows; allocation failure becomes an error rather than an exception.
Result<QuantMatrix> QuantMatrix::quantize(BlockType t, const Tensor& weight) {
  TENSOR_TRY(const auto dims, weight.dims2("quantize"));
  const auto [rows, cols] = dims;
  TENSOR_TRY(const std::size_t row_size, row_bytes(t, cols));
  const auto total = checked_mul(rows, row_size);
  if (!total) return fail(fmt::format("a {} matrix of {} x {} is too large", to_string(t), rows, cols));
  TENSOR_TRY(const Tensor w, weight.contiguous());
  auto blocks = std::make_shared<std::vector<std::byte>>();
  try {
    blocks->resize(*total);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("out of memory for a {} matrix of {} x {}", to_string(t), rows, cols));
  }
  const auto quantize_row = kernels(t).quantize;
  const float* src = w.data();
  std::byte* dst = blocks->data();
  // The K-type scale searches cost far more than the product: rows in parallel.
  parallel_for_range(rows, 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) quantize_row(src + r * cols, dst + r * row_size, cols);
  });
  // The span points into the vector's heap storage, which stays put when the shared_ptr is moved
  // into the matrix and is never resized again.
  const std::span<const std::byte> view(blocks->data(), blocks->size());
  return QuantMatrix(t, rows, cols, view, std::move(blocks));
}

// owner may be null, as the tests pass; then the caller alone keeps the bytes alive for the
// matrix's lifetime.
Result<QuantMatrix> QuantMatrix::from_blocks(BlockType t, std::size_t rows, std::size_t cols,
                                             std::span<const std::byte> bytes, std::shared_ptr<const void> owner) {
  TENSOR_TRY(const std::size_t row_size, row_bytes(t, cols));
  const auto total = checked_mul(rows, row_size);
  if (!total || *total != bytes.size()) {
    return fail(fmt::format("{} bytes do not hold a {} matrix of {} x {}", bytes.size(), to_string(t), rows, cols));
  }
  return QuantMatrix(t, rows, cols, bytes, std::move(owner));
}

// x must hold count x cols floats and y count x rows; the scratch span is sized for this call by
// matmul_scratch_bytes.
void QuantMatrix::matmul(const float* x, std::size_t count, float* y) const {
  const auto buffer = scratch(matmul_scratch_bytes(type_, count, cols_));
  quant::matmul(type_, bytes_.data(), rows_, cols_, x, count, y, buffer);
}

// Every leading axis folds into the batch: with 64 columns, [2, 3, 64] gives count 6 and an output
// of [2, 3, rows].
Result<Tensor> QuantMatrix::forward(const Tensor& x) const {
  if (x.rank() == 0 || x.dim(-1) != cols_) {
    return fail(fmt::format("quantized projection: input shape {} does not end in {} features", x.shape().to_string(),
                            cols_));
  }
  TENSOR_TRY(const Tensor input, x.contiguous());
  TENSOR_TRY(Tensor out, Tensor::empty(x.shape().with(x.rank() - 1, rows_)));
  // The zero-column test avoids dividing by zero; an empty batch or zero rows leaves the output
  // without a product.
  const std::size_t count = cols_ == 0 ? 0 : input.elem_count() / cols_;
  if (count > 0 && rows_ > 0) {
    try {
      matmul(input.data(), count, out.mutable_data());
    } catch (const std::bad_alloc&) {
      return fail("quantized projection: out of memory for the activation scratch");
    }
  }
  return out;
}

Result<Tensor> QuantMatrix::dequantize() const {
  TENSOR_TRY(Tensor out, Tensor::empty(Shape{rows_, cols_}));
  // An empty matrix skips decode_blocks, which would otherwise be handed a zero-length span.
  if (rows_ * cols_ == 0) return out;
  TENSOR_CHECK(decode_blocks(to_dtype(type_), bytes_, std::span(out.mutable_data(), rows_ * cols_)));
  return out;
}

}  // namespace tensor::quant
