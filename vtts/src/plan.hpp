#pragma once
// Chunk planning: the text of one request becomes token chunks that the model
// reads one prompt at a time, in text order. `chunks` normalises, splits into
// sentences and packs them; a fitting function then cuts what is still too long.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "preprocess/settings.hpp"
#include "tokenizer.hpp"

namespace vtts::plan {

struct Chunk {
  std::string text;              // as planned, not the prepared prompt
  std::vector<uint32_t> tokens;  // ids of prepare_text_prompt(text)
  std::size_t extra_frames = 0;  // frames after the end-of-speech signal
  std::size_t frame_budget = 0;  // most frames the model may generate for the chunk

  // Prepares and encodes `text`. Fails with the tokenizer's error.
  [[nodiscard]] static Result<Chunk> make(std::string text, const Tokenizer& tokenizer, double frame_rate);
};

// ceil(frame_rate * (tokens / 3 + 2)) in double precision; a negative or NaN
// estimate gives 0. At 12.5 frames/s: 0 -> 25, 1 -> 30, 50 -> 234, 200 -> 859.
std::size_t frame_budget(std::size_t tokens, double frame_rate) noexcept;

// Normalises `text` when `normalize` has a language, packs its sentences into
// chunks of at most `max_tokens` tokens (a longer sentence stays whole for the
// fitting functions) and encodes them. Invalid UTF-8 reads as U+FFFD.
// InvalidArgument "nothing to synthesize: the text is empty" when no chunk results.
[[nodiscard]] Result<std::vector<Chunk>> chunks(const Tokenizer& tokenizer, std::string_view text,
                                                preprocess::Normalize normalize, std::size_t max_tokens,
                                                double frame_rate);

// Cuts every chunk over `max_tokens` tokens, preferring sentence ends, then
// clause ends, then the most even split; a single word stays whole up to
// max(max_tokens, word_limit) tokens and is halved by characters beyond that.
// A chunk of one character that is still too long is returned as it is.
[[nodiscard]] Result<std::vector<Chunk>> fit_with_word_limit(std::vector<Chunk> input, std::size_t max_tokens,
                                                             std::size_t word_limit, const Tokenizer& tokenizer,
                                                             double frame_rate);

// fit_with_word_limit with word_limit == limit.
[[nodiscard]] Result<std::vector<Chunk>> fit(std::vector<Chunk> input, std::size_t limit,
                                             const Tokenizer& tokenizer, double frame_rate);

// fit, then InvalidArgument when a chunk still has more than `limit` tokens.
[[nodiscard]] Result<std::vector<Chunk>> fit_or_error(std::vector<Chunk> input, std::size_t limit,
                                                      const Tokenizer& tokenizer, double frame_rate);

// The largest token count n <= budget whose chunk fits a key/value budget
// together with its frames: n + frame_budget(n) <= budget; 0 when none does.
// At 12.5 frames/s: 100 -> 14, 512 -> 94, anything up to 30 -> 0.
std::size_t max_tokens_for(std::size_t budget, double frame_rate) noexcept;

}  // namespace vtts::plan
