// Planning speed: 1 MB of multilingual text through normalisation, sentence
// packing and fitting, with the real Unigram tokenizer fixture and with a
// one-token-per-character fake (planning cost without tokenizer cost).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "plan.hpp"
#include "preprocess/normalize.hpp"
#include "testing/fake_tokenizers.hpp"
#include "tok.hpp"

namespace {

using vtts::preprocess::Lang;
using vtts::preprocess::Normalize;
using vtts::preprocess::rewrite::Rules;
namespace plan = vtts::plan;

constexpr std::size_t megabyte = 1 << 20;
constexpr double frame_rate = 12.5;

// Five languages, typography, signs, numbers and a few symbols the character
// pass rewrites, repeated to `size` bytes.
std::string multilingual_text(std::size_t size) {
  static constexpr std::string_view paragraph =
      "The quick brown fox jumps over the lazy dog; it was 20\u00B0C at 10:30, wasn't it? "
      "\u00AB Le c\u0153ur a ses raisons \u00BB, dit-il\u2026 Il co\u00FBte 1 234 567 \u20AC ! "
      "Die Stra\u00DFe ist 3,5 km lang \u2013 gr\u00F6\u00DFer als gedacht. "
      "\u00BFD\u00F3nde est\u00E1 la estaci\u00F3n? \u00A1All\u00ED, a 5 minutos! "
      "Ele disse: ol\u00E1 \u2764\uFE0F, tudo bem? Custa R$ 100 e \u2605\u2605\u2605\u2606. "
      "Write to me@example.com or see www.example.org/docs and/or x\u00B2 + y\u00B2.\n";
  std::string text;
  text.reserve(size + paragraph.size());
  while (text.size() < size) text += paragraph;
  text.resize(size);
  // Cut on a character boundary.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

const vtts::Tokenizer& unigram() {
  static const auto tok = vtts::tok::Tok::open(std::filesystem::path(VTTS_SOURCE_DIR) / "tokenizers" /
                                               "testdata" / "unigram.json");
  if (!tok) {
    fprintf(stderr, "%s\n", tok.error().to_string().c_str());
    std::abort();
  }
  return *tok;
}

const vtts::Tokenizer& chars() {
  static const vtts::testing::CharTokenizer tok;
  return tok;
}

void plan_text(benchmark::State& state, const vtts::Tokenizer& tok, const std::string& text, Normalize normalize) {
  std::size_t chunk_count = 0;
  for (auto _ : state) {
    auto planned = plan::chunks(tok, text, normalize, 50, frame_rate);
    if (!planned) {
      state.SkipWithError(planned.error().to_string().c_str());
      return;
    }
    auto fitted = plan::fit_or_error(std::move(*planned), 200, tok, frame_rate);
    if (!fitted) {
      state.SkipWithError(fitted.error().to_string().c_str());
      return;
    }
    chunk_count = fitted->size();
    benchmark::DoNotOptimize(fitted->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["chunks"] = static_cast<double>(chunk_count);
}

void BM_Normalize1MB(benchmark::State& state) {
  const std::string text = multilingual_text(megabyte);
  for (auto _ : state) benchmark::DoNotOptimize(vtts::preprocess::normalize_text(text, Lang::En, Rules::defaults()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// For scale: planning encodes the text about twice (once whole, once per
// chunk) and decodes it once (per sentence).
void BM_Encode1MB_Unigram(benchmark::State& state) {
  const std::string text = multilingual_text(megabyte);
  for (auto _ : state) benchmark::DoNotOptimize(unigram().encode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Plan1MB_Unigram(benchmark::State& state) {
  plan_text(state, unigram(), multilingual_text(megabyte), Normalize{Rules::defaults(), Lang::En});
}

void BM_Plan1MB_Unigram_NoNormalize(benchmark::State& state) {
  plan_text(state, unigram(), multilingual_text(megabyte), Normalize::off());
}

void BM_Plan1MB_CharTokens(benchmark::State& state) {
  plan_text(state, chars(), multilingual_text(megabyte), Normalize{Rules::defaults(), Lang::Fr});
}

// Worst cases of fitting: one 1 MB word (halved by characters twelve times
// over) and 1 MB of words without a sentence end (one sentence to cut).
void BM_Plan1MB_OneWord(benchmark::State& state) {
  plan_text(state, unigram(), std::string(megabyte, 'x'), Normalize::off());
}

void BM_Plan1MB_NoSentenceEnds(benchmark::State& state) {
  std::string text;
  while (text.size() < megabyte) text += "word ";
  plan_text(state, unigram(), text, Normalize::off());
}

BENCHMARK(BM_Normalize1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode1MB_Unigram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan1MB_Unigram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan1MB_Unigram_NoNormalize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan1MB_CharTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan1MB_OneWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan1MB_NoSentenceEnds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
