/*
 * Holds a lookup table from token ids to rows. load reads the table and, when the weights have a
 * projection, projects it to the output width once. A learnt padding row, when present, is kept
 * outside the table. embed_tokens gathers rows for ids that pass the bound check, table() rebuilds
 * the table with the padding row on each call, and tokenize passes text to the held tokenizer.
 */
#include "conditioners/lut_conditioner.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "tensor/ops.hpp"

namespace vtts::conditioners {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

Result<LUTConditioner> LUTConditioner::load(const tensor::WeightPath& weights, uint64_t n_bins,
                                            std::unique_ptr<Tokenizer> tokenizer, uint64_t embedding_width,
                                            uint64_t output_width) {
  if (n_bins >= std::numeric_limits<uint32_t>::max()) {
    // Token ids are 32-bit: a larger table could not be addressed, and n_bins + 1 must fit the bound.
    return tensor::fail(fmt::format("a lookup table of {} bins is larger than 32-bit token ids can address", n_bins));
  }
  LUTConditioner c;
  c.tokenizer_ = std::move(tokenizer);
  c.embedding_width_ = embedding_width;
  c.output_width_ = output_width;
  TENSOR_TRY(c.table_, weights.get("embed.weight", Shape{n_bins + 1, embedding_width}));
  if (weights.contains("learnt_padding")) {
    TENSOR_TRY(Tensor padding, weights.get("learnt_padding", Shape{1, 1, output_width}));
    c.learnt_padding_ = std::move(padding);
  }
  if (weights.contains("output_proj.weight")) {
    TENSOR_TRY(Tensor w, weights.get("output_proj.weight", Shape{output_width, embedding_width}));
    // From here table_ has output_width columns, so each later lookup needs no projection of its
    // own.
    TENSOR_TRY(c.table_, tensor::linear(c.table_, w));
  }
  // The padding row is never selected by an id: kept apart, so that a table
  // read in place from the weights file is not copied to append it.
  if (c.learnt_padding_) c.id_bound_ = static_cast<uint32_t>(n_bins + 1);
  return c;
}

Result<Tensor> LUTConditioner::table() const {
  if (!learnt_padding_) return table_;
  // The padding is loaded as (1, 1, W); reshaped to one row, cat along dim 0 appends it, so 5
  // token rows become 6.
  TENSOR_TRY(Tensor row, learnt_padding_->reshape(Shape{1, output_width_}));
  const std::array<Tensor, 2> parts{table_, row};
  return tensor::cat(parts, 0);
}

Result<Tensor> LUTConditioner::embed_tokens(std::span<const uint32_t> ids) const {
  if (ids.empty()) return Tensor::zeros(Shape{1, 0, output_width_});
  // In what load sets up, both branches give n_bins + 1: with n_bins 4, ids 0 to 4 pass and 5
  // fails.
  const uint64_t bound = id_bound_ ? *id_bound_ : table_.dim(0);
  for (uint32_t id : ids) {
    // Every id is checked before the gather, so a bad id fails before any embedding work is done.
    if (id >= bound) {
      return tensor::fail(fmt::format(
          "token id {} is past this checkpoint's {}-entry embedding table: the tokenizer.json does not belong to "
          "this checkpoint",
          id, bound));
    }
  }
  TENSOR_TRY(Tensor rows, tensor::embedding(table_, ids));
  return rows.reshape(Shape{1, ids.size(), output_width_});
}

Result<std::vector<uint32_t>> LUTConditioner::tokenize(std::string_view text) const {
  if (!tokenizer_) return tensor::fail("No tokenizer available for LUTConditioner");
  return tokenizer_->encode(text);
}

}  // namespace vtts::conditioners
