// Word rewriting over long lists: digit groups (taken as one run), years (a
// rejected run, skipped once rejected) and plain words (no pass takes them).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

void rewrite_list(benchmark::State& state, std::string_view word) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(word);
  }
  auto identity = [](std::string_view w) { return std::string(w); };
  for (auto _ : state) benchmark::DoNotOptimize(rw::rewrite_text(text, Lang::En, rw::Rules::defaults(), identity));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RewriteYears(benchmark::State& state) { rewrite_list(state, "1999"); }
void BM_RewriteDigitGroups(benchmark::State& state) { rewrite_list(state, "12"); }
void BM_RewriteWords(benchmark::State& state) { rewrite_list(state, "word"); }
void BM_RewriteAmounts(benchmark::State& state) { rewrite_list(state, "$1,234.56"); }

BENCHMARK(BM_RewriteYears)->Range(1000, 100000);
BENCHMARK(BM_RewriteDigitGroups)->Range(1000, 100000);
BENCHMARK(BM_RewriteWords)->Range(1000, 100000);
BENCHMARK(BM_RewriteAmounts)->Range(1000, 100000);

}  // namespace

BENCHMARK_MAIN();
