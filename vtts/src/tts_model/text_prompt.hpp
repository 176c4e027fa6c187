#pragma once
// Text prompts for the speech model: the surface form the model was trained on
// (one line, single spaces, capital first letter, closing full stop), and the
// packing of a whole text into sentence groups of bounded token count.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"
#include "tokenizer.hpp"

namespace vtts::tts_model {

struct TextPrompt {
  std::string text;
  // Frames to keep generating after the model signals the end of speech:
  // 3 for fewer than five words (short prompts end abruptly otherwise), else 1.
  std::size_t extra_frames = 3;
};

// "  hello\r\nworld " -> {"Hello world.", 3}. Never fails; invalid UTF-8
// reads as U+FFFD.
TextPrompt prepare_text_prompt(std::string_view text);

inline constexpr std::size_t default_sentence_tokens = 50;

// Splits the prepared text into sentences at the tokenizer's sentence-end
// tokens and packs consecutive sentences into pieces of at most `max_tokens`
// tokens (default 50). A longer sentence is a piece of its own. The pieces are
// the tokenizer's decoding of their tokens, in text order; an empty text gives
// no pieces. Fails only with the tokenizer's error.
[[nodiscard]] std::expected<std::vector<std::string>, tensor::Error> split_into_best_sentences(
    const Tokenizer& tokenizer, std::string_view text, std::optional<std::size_t> max_tokens = std::nullopt);

}  // namespace vtts::tts_model
