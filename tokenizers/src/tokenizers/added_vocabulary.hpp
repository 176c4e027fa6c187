#pragma once
// Tokens added on top of the model's vocabulary (special markers and extra
// words). They are cut out of the input before the model sees it: tokens
// marked `normalized` are looked for in the normalised text, the others in
// the raw text.
#include <array>
#include <cstdint>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokenizers/detail/json_fwd.hpp"
#include "tokenizers/detail/piece.hpp"
#include "tokenizers/model.hpp"

namespace tokenizers {

class Normalizer;

struct AddedToken {
  std::string content;
  bool single_word = false;  // only where no word char touches it on either side
  bool lstrip = false;       // takes the white space on its left
  bool rstrip = false;       // takes the white space on its right
  bool normalized = true;    // matched in the normalised text
  bool special = false;      // left out of decoded text
};

class AddedVocabulary {
 public:
  // Adds the tokens of a tokenizer.json "added_tokens" list in order, giving
  // each the id the reference gives it (its existing id, else the next free one).
  void add(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

  // Cuts the added tokens out of `text` and normalises the rest.
  std::vector<detail::Piece> extract_and_normalize(std::string_view text, const Normalizer* normalizer) const;

  std::optional<std::string_view> id_to_token(uint32_t id) const;
  std::optional<uint32_t> token_to_id(std::string_view content) const;
  bool is_special(std::string_view content) const { return special_set_.contains(content); }
  std::size_t size() const { return by_content_.size(); }
  // Added tokens whose content the model's vocabulary lacks.
  std::size_t count_outside(const Model& model) const;
  detail::Json to_json() const;

 private:
  // Leftmost-longest matching of a set of patterns.
  class Matcher {
   public:
    void build(const std::vector<std::pair<std::string, uint32_t>>& patterns);
    // First match starting at or after `from`: (start, end, id).
    std::optional<std::tuple<std::size_t, std::size_t, uint32_t>> find(std::string_view text,
                                                                        std::size_t from) const;
    bool empty() const { return nodes_.size() <= 1; }

   private:
    struct Node {
      std::vector<std::pair<unsigned char, uint32_t>> edges;
      std::optional<uint32_t> id;
    };
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::array<bool, 256> first_{};
  };

  void refresh(const Model& model, const Normalizer* normalizer);
  void split(std::vector<detail::Piece>& pieces, const Matcher& matcher) const;

  detail::Vocab by_content_;
  std::unordered_map<uint32_t, AddedToken> by_id_;
  std::vector<AddedToken> special_tokens_;
  std::vector<AddedToken> added_tokens_;
  std::unordered_set<std::string, detail::StringHash, std::equal_to<>> special_set_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace tokenizers
