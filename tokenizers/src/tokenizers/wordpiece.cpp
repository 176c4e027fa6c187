// WordPiece (greedy longest match with a continuation prefix, the whole word
// unknown when any part fails) and WordLevel (one id per word).
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/model.hpp"

namespace tokenizers::detail {

namespace {

class VocabModel : public Model {
 public:
  // vocab_r_ is built from vocab_ after the move, which works because vocab_ is declared before
  // vocab_r_; reordering the fields would build it from a moved-from map.
  VocabModel(Vocab vocab, std::string unk_token)
      : vocab_(std::move(vocab)), vocab_r_(reverse_vocab(vocab_)), unk_token_(std::move(unk_token)) {}
  // An id inside vocab_r_ counts only when vocab_ maps that slot's name back to the same id, so a
  // slot no token owns yields nothing instead of a stray name.
  std::optional<std::string_view> id_to_token(uint32_t id) const override {
    if (id >= vocab_r_.size()) return std::nullopt;
    auto it = vocab_.find(vocab_r_[id]);
    if (it == vocab_.end() || it->second != id) return std::nullopt;  // a hole in the ids
    return vocab_r_[id];
  }
  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 protected:
  // The unknown token is looked up at each use, so a vocabulary without it fails only when a word
  // actually needs it; `model` only names the model in the error.
  std::expected<uint32_t, Error> unk_id(std::string_view model) const {
    auto it = vocab_.find(unk_token_);
    if (it == vocab_.end()) {
      return std::unexpected(
          Error(fmt::format("the unknown token \"{}\" is not in the {} vocabulary", unk_token_, model)));
    }
    return it->second;
  }
  Vocab vocab_;
  std::vector<std::string> vocab_r_;
  std::string unk_token_;
};

class WordPiece final : public VocabModel {
 public:
  WordPiece(Vocab vocab, std::string unk_token, std::string prefix, std::size_t max_chars)
      : VocabModel(std::move(vocab), std::move(unk_token)), prefix_(std::move(prefix)), max_chars_(max_chars) {}

  // Greedy longest match from the left: with "play" and "##ing" in the vocab, "playing" first
  // tries "playing", "playin" and so on down to "play", then "##ing" from byte 4, giving two ids.
  // Words over max_chars_ code points become one unknown id.
  std::expected<void, Error> tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    if (base::utf8::char_count(word) > max_chars_) {
      auto unk = unk_id("WordPiece");
      if (!unk) return std::unexpected(unk.error());
      ids.push_back(*unk);
      return {};
    }
    // Marks where this word's ids begin, so a later failing piece can drop the pieces already
    // pushed.
    std::size_t first = ids.size();
    std::size_t start = 0;
    std::string scratch;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<uint32_t> found;
      while (start < end) {
        std::string_view sub = word.substr(start, end - start);
        // Every piece but the first is looked up with the prefix; scratch is reused across tries.
        if (start > 0) {
          scratch.assign(prefix_);
          scratch.append(sub);
          sub = scratch;
        }
        if (auto it = vocab_.find(sub); it != vocab_.end()) {
          found = it->second;
          break;
        }
        // Drop the last char of the candidate.
        std::size_t cut = end - 1;
        while (cut > start && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
        // cut stepped back over UTF-8 continuation bytes (10xxxxxx), so no candidate ends inside a
        // character; once end reaches start, no piece matched here.
        end = cut;
      }
      if (!found) {
        // One unmatched piece makes the whole word a single unknown id, never partial pieces
        // followed by an unknown id.
        ids.resize(first);
        auto unk = unk_id("WordPiece");
        if (!unk) return std::unexpected(unk.error());
        ids.push_back(*unk);
        return {};
      }
      ids.push_back(*found);
      // The next piece starts right after the matched one.
      start = end;
    }
    return {};
  }

  // The keys match those make_wordpiece reads, so the output can be read back.
  Json to_json() const override {
    return Json{{"type", "WordPiece"},
                {"unk_token", unk_token_},
                {"continuing_subword_prefix", prefix_},
                {"max_input_chars_per_word", max_chars_},
                {"vocab", vocab_to_json(vocab_)}};
  }

 private:
  std::string prefix_;
  std::size_t max_chars_;
};

class WordLevel final : public VocabModel {
 public:
  using VocabModel::VocabModel;
  // The whole word is one id or the unknown id; nothing is split.
  std::expected<void, Error> tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    if (auto it = vocab_.find(word); it != vocab_.end()) {
      ids.push_back(it->second);
      return {};
    }
    auto unk = unk_id("WordLevel");
    if (!unk) return std::unexpected(unk.error());
    ids.push_back(*unk);
    return {};
  }
  Json to_json() const override {
    return Json{{"type", "WordLevel"}, {"vocab", vocab_to_json(vocab_)}, {"unk_token", unk_token_}};
  }
};

}  // namespace

std::unique_ptr<const Model> make_wordpiece(const Json& config) {
  constexpr std::string_view what = "WordPiece model";
  return std::make_unique<WordPiece>(read_vocab(config, what), get_string(config, "unk_token", what, "[UNK]"),
                                     get_string(config, "continuing_subword_prefix", what, "##"),
                                     get_uint(config, "max_input_chars_per_word", what, 100));
}

std::unique_ptr<const Model> make_wordlevel(const Json& config) {
  constexpr std::string_view what = "WordLevel model";
  return std::make_unique<WordLevel>(read_vocab(config, what), get_string(config, "unk_token", what, "<unk>"));
}

}  // namespace tokenizers::detail
