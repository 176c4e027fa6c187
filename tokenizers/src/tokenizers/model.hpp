#pragma once
// Token models: turn one pre-tokenised word into ids (BPE, Unigram, WordPiece,
// WordLevel). Built from tagged config by make_model; immutable once built.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizers/detail/json_fwd.hpp"
#include "tokenizers/error.hpp"

namespace tokenizers {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` (non-empty) to `ids`.
  [[nodiscard]] virtual std::expected<void, Error> tokenize(std::string_view word,
                                                            std::vector<uint32_t>& ids) const = 0;
  virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  // Number of entries of the vocabulary (not the largest id plus one).
  virtual std::size_t vocab_size() const = 0;
  virtual detail::Json to_json() const = 0;
};

std::unique_ptr<const Model> make_model(const detail::Json& config);

namespace detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// Reads a {"token": id} object.
Vocab read_vocab(const Json& config, std::string_view what);
// id -> token, for ids of `vocab` (holes stay empty).
std::vector<std::string> reverse_vocab(const Vocab& vocab);
// The vocabulary as a {"token": id} object in id order.
Json vocab_to_json(const Vocab& vocab);

std::unique_ptr<const Model> make_bpe(const Json& config);
std::unique_ptr<const Model> make_unigram(const Json& config);
std::unique_ptr<const Model> make_wordpiece(const Json& config);
std::unique_ptr<const Model> make_wordlevel(const Json& config);

}  // namespace detail

}  // namespace tokenizers
