#pragma once
// A lookup table from token ids to embeddings of the flow LM's width: the
// text conditioner (which also holds the engine's tokenizer) and the table
// of every lookup voice condition.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tokenizer.hpp"

namespace vtts::conditioners {

class LUTConditioner {
 public:
  // Reads under `weights`: embed.weight (n_bins + 1, embedding_width); when
  // present, output_proj.weight (output_width, embedding_width), applied once
  // to every row here; when present, learnt_padding (1, 1, output_width),
  // appended as one more row that no token id selects. The tokenizer (may be
  // null) passes to the conditioner.
  [[nodiscard]] static tensor::Result<LUTConditioner> load(const tensor::WeightPath& weights, uint64_t n_bins,
                                                           std::unique_ptr<Tokenizer> tokenizer,
                                                           uint64_t embedding_width, uint64_t output_width);

  // (1, ids.size(), output_width); (1, 0, output_width) zeros for no ids. An id
  // at or past the bound fails with "token id {} is past this checkpoint's
  // {}-entry embedding table: the tokenizer.json does not belong to this checkpoint".
  [[nodiscard]] tensor::Result<tensor::Tensor> embed_tokens(std::span<const uint32_t> ids) const;

  // The held tokenizer's encode; "No tokenizer available for LUTConditioner" without one.
  [[nodiscard]] tensor::Result<std::vector<uint32_t>> tokenize(std::string_view text) const;

  // (rows, output width): the projected table, with the padding row last when
  // loaded. Made on each call: the model keeps the rows apart from the padding
  // (used in place from the weights file when nothing projects them).
  [[nodiscard]] tensor::Result<tensor::Tensor> table() const;
  // (1, 1, output width) as loaded: the model's null text prompt.
  const std::optional<tensor::Tensor>& learnt_padding() const noexcept { return learnt_padding_; }
  // n_bins + 1 when the padding row was appended; none when the table's rows are the bound.
  std::optional<uint32_t> id_bound() const noexcept { return id_bound_; }
  const Tokenizer* tokenizer() const noexcept { return tokenizer_.get(); }
  uint64_t embedding_width() const noexcept { return embedding_width_; }
  uint64_t output_width() const noexcept { return output_width_; }

 private:
  LUTConditioner() = default;

  tensor::Tensor table_;  // the token rows, without the padding row
  std::optional<tensor::Tensor> learnt_padding_;
  std::optional<uint32_t> id_bound_;
  std::unique_ptr<Tokenizer> tokenizer_;
  uint64_t embedding_width_ = 0;
  uint64_t output_width_ = 0;
};

}  // namespace vtts::conditioners
