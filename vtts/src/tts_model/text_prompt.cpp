#include "tts_model/text_prompt.hpp"

#include <algorithm>
#include <span>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vtts::tts_model {
namespace {

// Byte offset of the last character of a non-empty valid UTF-8 text.
std::size_t last_char_offset(std::string_view s) noexcept {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

TextPrompt prepare_text_prompt(std::string_view text) {
  TextPrompt prompt;
  std::string& out = prompt.text;
  out.reserve(text.size() + 1);
  std::size_t words = 0;
  bool in_space = true;
  // One pass: runs of white space (line breaks included) become one space,
  // leading and trailing ones vanish.
  for (auto ch : base::utf8::chars(text)) {
    if (base::unicode::is_white_space(ch.c)) {
      in_space = true;
      continue;
    }
    if (in_space) {
      if (!out.empty()) out.push_back(' ');
      ++words;
      in_space = false;
    }
    base::utf8::append(out, ch.c);
  }
  if (out.empty()) return prompt;
  prompt.extra_frames = words < 5 ? 3 : 1;

  std::size_t pos = 0;
  char32_t first = base::utf8::next(out, pos);
  std::u32string upper = base::unicode::to_upper(first);
  if (upper.size() != 1 || upper[0] != first) out.replace(0, pos, base::utf8::encode(upper));

  std::size_t last = last_char_offset(out);
  if (base::unicode::is_alphanumeric(base::utf8::next(out, last))) out.push_back('.');
  return prompt;
}

std::expected<std::vector<std::string>, tensor::Error> split_into_best_sentences(
    const Tokenizer& tokenizer, std::string_view text, std::optional<std::size_t> max_tokens) {
  const std::size_t limit = max_tokens.value_or(default_sentence_tokens);
  auto ids = tokenizer.encode(prepare_text_prompt(text).text);
  if (!ids) return std::unexpected(std::move(ids.error()));

  // The tokenizer may put a word-start marker in front of the first mark; it
  // is not a sentence end.
  auto end_ids = tokenizer.encode(".!...?");
  if (!end_ids) return std::unexpected(std::move(end_ids.error()));
  if (end_ids->size() > 1) end_ids->erase(end_ids->begin());
  std::sort(end_ids->begin(), end_ids->end());
  auto is_end = [&](uint32_t id) { return std::binary_search(end_ids->begin(), end_ids->end(), id); };

  // A cut falls before the first token after a run of sentence-end tokens, so
  // "Why?! Because" splits after "?!".
  std::vector<std::size_t> bounds{0};
  bool previous_is_end = false;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    bool end = is_end((*ids)[i]);
    if (!end && previous_is_end) bounds.push_back(i);
    previous_is_end = end;
  }
  bounds.push_back(ids->size());

  std::vector<std::string> pieces;
  std::string current;
  std::size_t current_tokens = 0;
  auto flush = [&] { pieces.emplace_back(base::unicode::trim(current)); };
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    std::size_t n = bounds[b + 1] - bounds[b];
    auto sentence = tokenizer.decode(std::span<const uint32_t>(ids->data() + bounds[b], n));
    if (!sentence) return std::unexpected(std::move(sentence.error()));
    if (current.empty()) {
      current = std::move(*sentence);
      current_tokens = n;
    } else if (current_tokens + n > limit) {
      flush();
      current = std::move(*sentence);
      current_tokens = n;
    } else {
      current.push_back(' ');
      current += *sentence;
      current_tokens += n;
    }
  }
  if (!current.empty()) flush();
  return pieces;
}

}  // namespace vtts::tts_model
