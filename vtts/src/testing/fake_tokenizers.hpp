#pragma once
// Small tokenizers for tests of sentence packing and chunk planning, where
// token counts should be easy to read off the text.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "tokenizer.hpp"

namespace vtts::testing {

// One token per character, the id being the code point. Decoding drops one
// leading space, as a decoder of word-start markers does, so "Hi. Yo." splits
// into the sentences "Hi." and "Yo.". Encoding any text that contains
// `fail_on` (when set) fails, as does decoding when `fail_decode` is set.
class CharTokenizer final : public Tokenizer {
 public:
  std::string fail_on;
  bool fail_decode = false;

  std::expected<std::vector<uint32_t>, tensor::Error> encode(std::string_view text) const override {
    if (!fail_on.empty() && text.find(fail_on) != std::string_view::npos)
      return std::unexpected(tensor::Error::msg("cannot encode \"" + std::string(text) + "\""));
    std::vector<uint32_t> ids;
    for (auto ch : base::utf8::chars(text)) ids.push_back(static_cast<uint32_t>(ch.c));
    return ids;
  }
  std::expected<std::string, tensor::Error> decode(std::span<const uint32_t> ids) const override {
    if (fail_decode) return std::unexpected(tensor::Error::msg("cannot decode"));
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i == 0 && ids[i] == ' ') continue;
      base::utf8::append(out, static_cast<char32_t>(ids[i]));
    }
    return out;
  }
};

// One token per white-space-separated word: ids are given out on first sight
// (under a lock, so one instance serves several threads). Sentence ends are
// never recognised: ".!...?" is a word of its own.
class WordTokenizer final : public Tokenizer {
 public:
  std::expected<std::vector<uint32_t>, tensor::Error> encode(std::string_view text) const override {
    std::vector<uint32_t> ids;
    std::lock_guard lock(mutex_);
    std::size_t start = 0;
    bool in_word = false;
    auto add = [&](std::string_view w) {
      auto [it, fresh] = ids_.try_emplace(std::string(w), static_cast<uint32_t>(words_.size()));
      if (fresh) words_.emplace_back(w);
      ids.push_back(it->second);
    };
    for (auto ch : base::utf8::chars(text)) {
      bool space = base::unicode::is_white_space(ch.c);
      if (in_word && space) add(text.substr(start, ch.offset - start));
      if (!in_word && !space) start = ch.offset;
      in_word = !space;
    }
    if (in_word) add(text.substr(start));
    return ids;
  }
  std::expected<std::string, tensor::Error> decode(std::span<const uint32_t> ids) const override {
    std::string out;
    std::lock_guard lock(mutex_);
    for (uint32_t id : ids) {
      if (id >= words_.size()) continue;
      if (!out.empty()) out.push_back(' ');
      out += words_[id];
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, uint32_t, std::less<>> ids_;
  mutable std::vector<std::string> words_;
};

}  // namespace vtts::testing
