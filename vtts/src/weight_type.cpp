/*
 * Turns stored weight tensors into projections of a chosen weight type and runs them. load first
 * looks at how the tensor is stored. A block-quantised matrix keeps its own block type unless f32
 * is chosen. Anything else is read as floats of shape (out, in) and, for a block type, quantised
 * by the local helper, which falls back to a 32-element type when the row width does not divide
 * into the chosen type's blocks. from_f32 takes the same quantising path for a tensor already in
 * memory, and apply and block_type branch on whether the variant holds floats or a quantised
 * matrix.
 */
#include "weight_type.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/trace.hpp"
#include "tensor/ops.hpp"

namespace vtts::weight_type {

namespace {

using tensor::fail;
using tensor::Result;
using tensor::Shape;
using tensor::Tensor;
using tensor::quant::BlockType;
using tensor::quant::QuantMatrix;

// (out, in), also when a writer dropped leading axes of size 1 (a GGUF
// matrix with one row is stored as [in]).
bool is_matrix(const Shape& stored, std::uint64_t out, std::uint64_t in) {
  // Leading unit axes are trimmed only while more than two remain, so [1, 1, 8, 64] becomes [8,
  // 64] while [1, 64] is left as it is and matches out 1, in 64.
  auto dims = stored.dims();
  while (dims.size() > 2 && dims.front() == 1) dims = dims.subspan(1);
  if (dims.size() == 2) return dims[0] == out && dims[1] == in;
  // A single remaining axis counts only for a one-row matrix, as [256] does for out 1, in 256; an
  // empty shape matches nothing.
  return dims.size() == 1 && out == 1 && dims[0] == in;
}

// The 32-element type a 256-element type falls back to for a row width it
// cannot split: the one of the same bit width, q8_0 for 6 and 8 bits.
std::optional<BlockType> fallback_of(BlockType block) {
  switch (block) {
    case BlockType::Q4_K: return BlockType::Q4_0;
    case BlockType::Q5_K: return BlockType::Q5_0;
    case BlockType::Q6_K:
    case BlockType::Q8_K: return BlockType::Q8_0;
    // Every other block type gets no fallback, so quantize reports a width error for it.
    default: return std::nullopt;
  }
}

// Reached only for types with a block, since info(w).block is dereferenced; both callers return
// for F32 first. Example: 96 columns with q4k is not a multiple of 256, but q4_0 divides it, so a
// warning is logged and the matrix is quantised as q4_0.
Result<QuantMatrix> quantize(const Tensor& weight, WeightType w, std::string_view name) {
  const BlockType block = *info(w).block;
  // Only the row width matters, because blocks run along each row of the (out, in) weight.
  const std::size_t cols = weight.dim(1);
  const std::size_t block_elems = tensor::quant::type_info(block).block_elems;
  if (cols % block_elems == 0) return QuantMatrix::quantize(block, weight);
  const std::optional<BlockType> fallback = fallback_of(block);
  // No fallback, as for q5_0 with 48 columns, gives an error that names only the chosen type's
  // multiple.
  if (!fallback) {
    return fail(fmt::format("tensor \"{}\" has {} columns; {} rows need a multiple of {}", name, cols, to_string(w),
                            block_elems));
  }
  const auto& fb = tensor::quant::type_info(*fallback);
  // With 48 columns and q6k, 48 is a multiple of neither 256 nor q8_0's block size, so the message
  // names both widths.
  if (cols % fb.block_elems != 0) {
    return fail(fmt::format("tensor \"{}\" has {} columns; {} rows need a multiple of {}, or of {} to fall back to {}",
                            name, cols, to_string(w), block_elems, fb.block_elems, fb.name));
  }
  // Once per projection, at load: the rest of the model keeps the chosen type.
  base::trace::event(base::trace::Level::Warn, "vtts::weight_type",
                     fmt::format("tensor \"{}\" has {} columns, not a multiple of {}: quantised as {} instead of {}",
                                 name, cols, block_elems, fb.name, to_string(w)));
  return QuantMatrix::quantize(*fallback, weight);
}

}  // namespace

// Exact, case-sensitive match against the table's names, so "F32" or "q4_K" give none.
std::optional<WeightType> from_name(std::string_view name) noexcept {
  const auto it = std::ranges::find(weight_types, name, &WeightTypeInfo::name);
  if (it == weight_types.end()) return std::nullopt;
  return it->type;
}

Result<Projection> Projection::load(const tensor::WeightPath& path, std::uint64_t in, std::uint64_t out,
                                    WeightType w) {
  // A block-quantised tensor is readable as f32 (for "f32") through the decoder.
  tensor::quant::install_block_decoder();
  // entry is null for a missing tensor; that case falls through to path.get below, which reports
  // the tensor as not found.
  const tensor::TensorEntry* entry = path.entry("weight");
  // When F32 is chosen, even a block-quantised tensor skips this branch and is decoded to floats
  // by get.
  if (w != WeightType::F32 && entry != nullptr && tensor::is_block_quantized(entry->dtype)) {
    // The shape is checked before the block type, so [4, 64] loaded with in 32, out 4 fails with
    // "expected [4, 32]" whatever its type.
    if (!is_matrix(entry->shape, out, in)) {
      return fail(fmt::format("quantized weight tensor has wrong shape {}, expected [{}, {}]",
                              entry->shape.to_string(), out, in));
    }
    // Some block-quantised dtypes have no BlockType here, such as q2_K, and they are rejected
    // instead of decoded.
    const auto block = tensor::quant::block_type_of(entry->dtype);
    if (!block) {
      return fail(fmt::format("tensor '{}' is stored as {}, a block type this engine cannot use; store it as one of "
                              "q8_0, q8_1, q8_K, q6_K, q5_0, q5_1, q5_K, q4_0, q4_1, q4_K or f32",
                              path.full_name("weight"), tensor::dtype_name(entry->dtype)));
    }
    TENSOR_TRY(tensor::RawTensor raw, path.get_raw("weight"));
    TENSOR_TRY(QuantMatrix m, QuantMatrix::from_blocks(*block, out, in, raw.bytes, raw.owner));
    // The stored block type is kept even when it differs from w's; weight_type() still answers w
    // while block_type() answers the stored type.
    return Projection(w, in, out, std::move(m));
  }
  // Tensors that are not block-quantised, and every tensor when F32 is chosen, are read as f32
  // with the shape checked against (out, in).
  TENSOR_TRY(Tensor weight, path.get("weight", Shape{out, in}));
  if (w == WeightType::F32) return Projection(w, in, out, std::move(weight));
  TENSOR_TRY(QuantMatrix m, quantize(weight, w, path.full_name("weight")));
  return Projection(w, in, out, std::move(m));
}

Result<Projection> Projection::from_f32(const Tensor& weight, WeightType w) {
  // dims[0] is the out width and dims[1] the in width, matching the (out, in) layout that the
  // constructor takes as in and then out.
  TENSOR_TRY(const auto dims, weight.dims2("projection"));
  if (w == WeightType::F32) return Projection(w, dims[1], dims[0], weight);
  TENSOR_TRY(QuantMatrix m, quantize(weight, w, "weight"));
  return Projection(w, dims[1], dims[0], std::move(m));
}

Result<Tensor> Projection::apply(const Tensor& x) const {
  // A quantised matrix runs its own forward; float weights go through tensor::linear.
  if (const auto* m = std::get_if<QuantMatrix>(&weights_)) return m->forward(x);
  return tensor::linear(x, std::get<Tensor>(weights_));
}

std::optional<BlockType> Projection::block_type() const noexcept {
  if (const auto* m = std::get_if<QuantMatrix>(&weights_)) return m->type();
  return std::nullopt;
}

}  // namespace vtts::weight_type
