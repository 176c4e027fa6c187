#pragma once
// Shared by the synthesizer benchmarks: their common options (--threads,
// --runs, --dir, --types) and the set-up every one of them does first.
#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/checkpoint_gen.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/bench.hpp"

namespace vtts::bench {

struct Options {
  std::size_t threads = 2;
  std::size_t runs = 3;
  std::vector<std::string> types{"f32", "q8_0", "q4k"};
  // The realistic checkpoint, written on first use and shared by the benchmarks.
  std::filesystem::path dir = std::filesystem::path(VTTS_BINARY_DIR) / "bench" / "realistic-checkpoint";
};

// Every option takes a value. `extra` takes the options of one benchmark and
// returns false for one it does not know.
using ExtraOption = std::function<bool(std::string_view option, const std::string& value)>;

inline std::expected<Options, std::string> parse_options(int argc, char** argv, Options options,
                                                         const ExtraOption& extra = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--threads") options.threads = std::stoul(value);
    else if (arg == "--runs") options.runs = std::max<std::size_t>(1, std::stoul(value));
    else if (arg == "--dir") options.dir = value;
    else if (arg == "--types") options.types = velmur::bench::split_commas(value);
    else if (!extra || !extra(arg, value)) return std::unexpected(fmt::format("unknown option '{}'", arg));
  }
  return options;
}

// Sizes the pool and writes the realistic checkpoint unless it is there.
inline std::expected<checkpoint_gen::CheckpointSpec, std::string> set_up(const Options& options) {
  if (auto set = tensor::set_num_threads(options.threads); !set) return std::unexpected(set.error().to_string());
  auto spec = checkpoint_gen::realistic_in(options.dir, std::string(VTTS_SOURCE_DIR) + "/tokenizers/testdata/unigram.json");
  if (!spec) return std::unexpected(spec.error().to_string());
  return *std::move(spec);
}

}  // namespace vtts::bench
