#include "plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "base/numeric.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "tts_model/text_prompt.hpp"

namespace vtts::plan {
namespace {

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (auto ch : base::utf8::chars(text)) {
    bool space = base::unicode::is_white_space(ch.c);
    if (in_word && space) words.push_back(text.substr(start, ch.offset - start));
    else if (!in_word && !space) start = ch.offset;
    in_word = !space;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string join(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// Closing quotes and brackets after a word's punctuation: "end.)" ends in '.'.
bool is_closing(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U']':
    case U'\u201D':
    case U'\u2019':
    case U'\u00BB': return true;
    default: return false;
  }
}

// The last character that is not a closing character; 0 when there is none.
char32_t end_char(std::string_view word) noexcept {
  char32_t end = 0;
  for (auto ch : base::utf8::chars(word))
    if (!is_closing(ch.c)) end = ch.c;
  return end;
}

// Index of the word after which to cut a chunk of two or more words: the most
// even split at a sentence end, else at a clause end (both leaving at least
// min_side tokens on each side), else anywhere; the earliest on a tie.
// `word_tokens` holds each word's own token count.
std::size_t cut(std::span<const std::string_view> words, std::span<const std::size_t> word_tokens,
                std::size_t min_side) {
  std::vector<std::size_t> left(words.size());
  std::size_t running = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    running += word_tokens[i];
    left[i] = running;
  }
  const std::size_t total = running;

  constexpr std::u32string_view sentence_ends = U".!?";
  constexpr std::u32string_view clause_ends = U",;:";
  for (std::optional<std::u32string_view> ends : {std::optional(sentence_ends), std::optional(clause_ends),
                                                   std::optional<std::u32string_view>()}) {
    std::optional<std::size_t> best;
    std::size_t best_gap = 0;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      std::size_t right = total - left[i];
      if (ends) {
        char32_t e = end_char(words[i]);
        if (e == 0 || ends->find(e) == std::u32string_view::npos) continue;
        if (left[i] < min_side || right < min_side) continue;
      }
      std::size_t gap = left[i] > right ? left[i] - right : right - left[i];
      if (!best || gap < best_gap) {
        best = i;
        best_gap = gap;
      }
    }
    if (best) return *best;
  }
  return words.size() - 2;  // unreachable: the last pass takes every candidate
}

// A chunk waiting to be fitted, with the token counts of its words when the
// cut that made it already knew them (the words of a part are the words of
// its parent, so they need no second encoding).
struct Pending {
  Chunk chunk;
  std::vector<std::size_t> word_tokens;
};

}  // namespace

std::size_t frame_budget(std::size_t tokens, double frame_rate) noexcept {
  double frames = std::ceil((static_cast<double>(tokens) / 3.0 + 2.0) * frame_rate);
  return base::saturating_cast<std::size_t>(frames);
}

Result<Chunk> Chunk::make(std::string text, const Tokenizer& tokenizer, double frame_rate) {
  auto prompt = tts_model::prepare_text_prompt(text);
  auto ids = tokenizer.encode(prompt.text);
  if (!ids) return std::unexpected(Error::from_tensor(std::move(ids.error())));
  Chunk chunk;
  chunk.text = std::move(text);
  chunk.tokens = std::move(*ids);
  chunk.extra_frames = prompt.extra_frames;
  chunk.frame_budget = plan::frame_budget(chunk.tokens.size(), frame_rate);
  return chunk;
}

Result<std::vector<Chunk>> chunks(const Tokenizer& tokenizer, std::string_view text,
                                  preprocess::Normalize normalize, std::size_t max_tokens, double frame_rate) {
  std::string valid;
  if (!base::utf8::is_valid(text)) {
    valid = base::utf8::to_valid(text);
    text = valid;
  }
  std::string normalized;
  text = normalize.apply(text, normalized);

  auto pieces = tts_model::split_into_best_sentences(tokenizer, text, max_tokens);
  if (!pieces) return std::unexpected(Error::from_tensor(std::move(pieces.error())));
  std::vector<Chunk> out;
  out.reserve(pieces->size());
  for (auto& piece : *pieces) {
    auto chunk = Chunk::make(std::move(piece), tokenizer, frame_rate);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    out.push_back(std::move(*chunk));
  }
  if (out.empty()) return std::unexpected(Error::invalid_argument("nothing to synthesize: the text is empty"));
  return out;
}

Result<std::vector<Chunk>> fit_with_word_limit(std::vector<Chunk> input, std::size_t max_tokens,
                                               std::size_t word_limit, const Tokenizer& tokenizer,
                                               double frame_rate) {
  const std::size_t single = std::max(max_tokens, word_limit);
  const std::size_t min_side = max_tokens / 4 + (max_tokens % 4 != 0 ? 1 : 0);

  // A work stack instead of recursion: any number of halvings in bounded depth.
  std::vector<Pending> stack;
  stack.reserve(input.size());
  for (auto it = input.rbegin(); it != input.rend(); ++it) stack.push_back({std::move(*it), {}});
  std::vector<Chunk> out;
  out.reserve(input.size());
  while (!stack.empty()) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    Chunk& chunk = pending.chunk;
    if (chunk.tokens.size() <= max_tokens) {
      out.push_back(std::move(chunk));
      continue;
    }
    auto words = split_white_space(chunk.text);
    std::string left, right;
    std::vector<std::size_t> left_tokens, right_tokens;
    if (words.size() <= 1) {
      if (chunk.tokens.size() <= single) {
        out.push_back(std::move(chunk));
        continue;
      }
      std::string_view trimmed = base::unicode::trim(chunk.text);
      std::size_t half = base::utf8::char_count(trimmed) / 2;
      if (half == 0) {
        out.push_back(std::move(chunk));
        continue;
      }
      // Byte offset of character `half`; an odd count puts the extra character on the right.
      std::size_t at = 0, seen = 0;
      for (auto ch : base::utf8::chars(trimmed)) {
        if (seen++ == half) {
          at = ch.offset;
          break;
        }
      }
      left.assign(trimmed.substr(0, at));
      right.assign(trimmed.substr(at));
    } else {
      std::vector<std::size_t>& word_tokens = pending.word_tokens;
      if (word_tokens.size() != words.size()) {
        word_tokens.clear();
        word_tokens.reserve(words.size());
        for (std::string_view word : words) {
          auto ids = tokenizer.encode(word);
          if (!ids) return std::unexpected(Error::from_tensor(std::move(ids.error())));
          word_tokens.push_back(ids->size());
        }
      }
      std::size_t after = cut(words, word_tokens, min_side);
      std::span<const std::string_view> all(words);
      left = join(all.first(after + 1));
      right = join(all.subspan(after + 1));
      left_tokens.assign(word_tokens.begin(), word_tokens.begin() + static_cast<std::ptrdiff_t>(after) + 1);
      right_tokens.assign(word_tokens.begin() + static_cast<std::ptrdiff_t>(after) + 1, word_tokens.end());
    }
    auto right_chunk = Chunk::make(std::move(right), tokenizer, frame_rate);
    if (!right_chunk) return std::unexpected(std::move(right_chunk.error()));
    stack.push_back({std::move(*right_chunk), std::move(right_tokens)});
    auto left_chunk = Chunk::make(std::move(left), tokenizer, frame_rate);
    if (!left_chunk) return std::unexpected(std::move(left_chunk.error()));
    stack.push_back({std::move(*left_chunk), std::move(left_tokens)});
  }
  return out;
}

Result<std::vector<Chunk>> fit(std::vector<Chunk> input, std::size_t limit, const Tokenizer& tokenizer,
                               double frame_rate) {
  return fit_with_word_limit(std::move(input), limit, limit, tokenizer, frame_rate);
}

Result<std::vector<Chunk>> fit_or_error(std::vector<Chunk> input, std::size_t limit, const Tokenizer& tokenizer,
                                        double frame_rate) {
  auto fitted = fit(std::move(input), limit, tokenizer, frame_rate);
  if (!fitted) return fitted;
  for (const Chunk& chunk : *fitted) {
    if (chunk.tokens.size() > limit) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("a text chunk is {} tokens and cannot fit the {}-token limit; shorten or split it",
                      chunk.tokens.size(), limit)));
    }
  }
  return fitted;
}

std::size_t max_tokens_for(std::size_t budget, double frame_rate) noexcept {
  // n + frame_budget(n) grows with n, so the largest fitting n is found by
  // halving rather than by trying every n downwards from `budget`.
  auto fits = [&](std::size_t n) { return frame_budget(n, frame_rate) <= budget - n; };
  std::size_t lo = 0, hi = budget;  // fits(lo) or lo == 0; answer in [lo, hi]
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo - 1) / 2 + 1;  // upper middle, no overflow at SIZE_MAX
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

}  // namespace vtts::plan
