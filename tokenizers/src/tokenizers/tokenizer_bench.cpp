// Encoding speed: a ~100 KB multilingual text in one call (tokens per second)
// and the short per-word calls of chunk planning, for each fixture family;
// loading a generated BPE tokenizer.json of 250k tokens and merges.
//   tokenizer_bench [--write-text=FILE] [benchmark flags]
// --write-text saves the long text, so that another tokenizer can be measured
// on exactly the same input.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "tokenizers/tokenizer.hpp"

namespace {

// Sentences mix ASCII punctuation, numbers, accented Latin text and multi-byte emoji, so each
// model meets several kinds of input.
constexpr std::string_view kSentences[] = {
    "The quick brown fox jumps over the lazy dog, and the clocks were striking thirteen. ",
    "We're going to the market on Tuesday at 9:30; bread costs $2.50 and cheese 12 euros. ",
    "L'été dernier, j'ai visité Paris avec ma sœur ; nous avons mangé des crêpes au café. ",
    "Où est la gare ? Il fait très beau aujourd'hui, n'est-ce pas ? ",
    "Fräulein Müller hat gestern im Büro zwölf Größen gemessen. Übung macht den Meister! ",
    "Die Kinder spielen draußen im Garten, während die Großeltern Kaffee trinken. ",
    "¿Dónde está la estación? ¡Qué bonito día! El niño comió una piña en la montaña. ",
    "As crianças estão aprendendo português e matemática; não há lição amanhã. ",
    "Numbers like 3.14159, 1,000,000 and 2024 appear, with emoji 😀 🎉 👍 now and then.\n",
};

// Appends sentences in rotation until the text reaches at least 100 KiB; it may overshoot by up to
// one sentence. Every call builds the same text.
std::string long_text() {
  std::string text;
  std::size_t i = 0;
  while (text.size() < 100 * 1024) text += kSentences[i++ % std::size(kSentences)];
  return text;
}

// Splits on whitespace through stream extraction, so words keep their attached punctuation; "dog,"
// stays one word.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// value() throws if the fixture fails to load, so a broken fixture stops the run rather than
// timing an error path.
tokenizers::Tokenizer load(const std::string& family) {
  std::ifstream in(std::string(VTTS_SOURCE_DIR) + "/tokenizers/testdata/" + family + ".json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return tokenizers::Tokenizer::from_json(ss.str()).value();
}

// The whole text is encoded on each iteration. tokens/s divides the total ids produced by elapsed
// time (kIsRate), and bytes processed reports input throughput.
void BM_EncodeLongText(benchmark::State& state, const std::string& family) {
  tokenizers::Tokenizer tok = load(family);
  const std::string text = long_text();
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ids = tok.encode(text);
    tokens += ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Each iteration encodes the next word in rotation (calls modulo the word count), measuring
// per-call cost on short inputs.
void BM_EncodeWordByWord(benchmark::State& state, const std::string& family) {
  tokenizers::Tokenizer tok = load(family);
  const std::vector<std::string> words = words_of(long_text());
  std::size_t tokens = 0, calls = 0;
  for (auto _ : state) {
    const std::string& w = words[calls++ % words.size()];
    auto ids = tok.encode(w);
    tokens += ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& state, const std::string& family) {
  tokenizers::Tokenizer tok = load(family);
  // Encoded once outside the loop so only decode is timed; value() throws if encoding fails.
  const std::vector<uint32_t> ids = tok.encode(long_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(tok.decode(ids));
  // kIsIterationInvariantRate multiplies the per-iteration id count by the iteration count before
  // dividing by time.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(ids.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// A BPE document of `size` tokens: 64 one-character tokens, then each new
// token is an earlier one followed by a one-character token, made by a merge
// (about 250k merges at 250k tokens, the shape of a large real vocabulary).
std::string large_bpe_json(std::size_t size) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  std::string merges;
  for (char c : kAlphabet) {
    tokens.emplace_back(1, c);
    seen.insert(tokens.back());
  }
  // A fixed seed with an xorshift step makes the generated document identical on every run, so
  // load times compare across runs.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  while (tokens.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The low bits pick an earlier token and the bits from 32 upward pick the appended character.
    // A repeated result is skipped, so every token is unique. A size of 64 or less yields just the
    // alphabet tokens.
    const std::string& a = tokens[x % tokens.size()];
    const std::string b(1, kAlphabet[(x >> 32) % kAlphabet.size()]);
    std::string ab = a + b;
    if (!seen.insert(ab).second) continue;
    // Merges are written in creation order as "a b"; the alphabet has no space, so the separator
    // is unambiguous. Both parts of a merge already exist before it.
    merges += (merges.empty() ? "\"" : ",\"") + a + " " + b + "\"";
    tokens.push_back(std::move(ab));
  }
  std::string vocab;
  // Each token's id is its index in creation order.
  for (std::size_t i = 0; i < tokens.size(); ++i) vocab += (i ? ",\"" : "\"") + tokens[i] + "\":" + std::to_string(i);
  return R"({"version":"1.0","model":{"type":"BPE","unk_token":null,"vocab":{)" + vocab + R"(},"merges":[)" + merges +
         "]}}";
}

void BM_LoadLargeBpe(benchmark::State& state) {
  // Generated once outside the timed loop; a failed load marks the benchmark as errored instead of
  // aborting.
  const std::string json = large_bpe_json(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto tok = tokenizers::Tokenizer::from_json(json);
    if (!tok) state.SkipWithError(tok.error().message().c_str());
    benchmark::DoNotOptimize(tok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

}  // namespace

// A --write-text= argument is consumed here, its 13-character prefix stripped to leave the path,
// and it is not passed on to the benchmark library.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--write-text=")) {
      std::ofstream(std::string(a.substr(13)), std::ios::binary) << long_text();
      continue;
    }
    args.push_back(argv[i]);
  }
  // Three benchmarks per fixture family, each name carrying the family so results can be told
  // apart.
  for (const std::string family : {"unigram", "bpe", "bytelevel", "wordpiece"}) {
    benchmark::RegisterBenchmark(("EncodeLongText/" + family).c_str(), BM_EncodeLongText, family)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("EncodeWordByWord/" + family).c_str(), BM_EncodeWordByWord, family);
    benchmark::RegisterBenchmark(("Decode/" + family).c_str(), BM_Decode, family)->Unit(benchmark::kMillisecond);
  }
  // One load is long: a median of a few single loads.
  benchmark::RegisterBenchmark("LoadLargeBpe", BM_LoadLargeBpe)
      ->Arg(250000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  // Initialize sees only the remaining arguments and updates n to the count it leaves.
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
