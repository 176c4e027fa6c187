// make_checkpoint: writes a checkpoint folder with seeded random weights.
//
//   make_checkpoint -o DIR [--size tiny|realistic|exportable] [--seed N] [--tokenizer FILE] [--no-gguf] [--legacy-names]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "checkpoint/checkpoint_folder.hpp"
#include "checkpoint/checkpoint_gen.hpp"

namespace {

// Printed to stdout for --help and to stderr after every usage error.
constexpr std::string_view usage =
    "usage: make_checkpoint -o DIR [--size tiny|realistic|exportable] [--seed N] [--tokenizer FILE] [--no-gguf]\n"
    "                      [--legacy-names]\n"
    "  -o, --output DIR   checkpoint folder to write (must not exist or be empty)\n"
    "  --size NAME        tiny (tests, default), realistic (benchmarks) or exportable (what\n"
    "                     velmur-export turns into a Core ML model folder)\n"
    "  --seed N           seed of the random weights (default 42)\n"
    "  --tokenizer FILE   tokenizer.json to copy (default: a small built-in unigram tokenizer)\n"
    "  --no-gguf          write model.safetensors only\n"
    "  --legacy-names     store tensors under the names older checkpoints used\n";

// Usage errors exit with 2, a failed write with 1 and success with 0.
int fail_usage(const std::string& message) {
  fmt::print(stderr, "make_checkpoint: {}\n{}", message, usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  std::string size = "tiny";
  std::string tokenizer;  // empty: the built-in one
  uint64_t seed = 42;
  bool gguf = true;
  bool legacy_names = false;
  // Options may come in any order; a repeated option overwrites its earlier value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves i past it; returns false, leaving out unchanged, when the
    // option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", usage);
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(output)) return fail_usage(fmt::format("{} needs a value", arg));
    } else if (arg == "--size") {
      if (!value(size)) return fail_usage("--size needs a value");
      // The size is checked here so that a typo fails before anything is written; the lookup below
      // treats any value other than realistic or exportable as tiny.
      if (size != "tiny" && size != "realistic" && size != "exportable")
        return fail_usage(fmt::format("unknown size '{}'", size));
    } else if (arg == "--seed") {
      std::string text;
      if (!value(text)) return fail_usage("--seed needs a value");
      // The whole text must parse as unsigned: "42x" stops early and "-1" is rejected, and both
      // give usage errors, as does a value beyond 64 bits.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
      if (ec != std::errc{} || end != text.data() + text.size())
        return fail_usage(fmt::format("--seed takes an unsigned integer, not '{}'", text));
    } else if (arg == "--tokenizer") {
      if (!value(tokenizer)) return fail_usage("--tokenizer needs a value");
    } else if (arg == "--no-gguf") {
      gguf = false;
    } else if (arg == "--legacy-names") {
      legacy_names = true;
    } else {
      return fail_usage(fmt::format("unknown option '{}'", arg));
    }
  }
  if (output.empty()) return fail_usage("an output folder (-o DIR) is required");

  auto spec = size == "realistic"    ? vtts::checkpoint_gen::realistic()
              : size == "exportable" ? vtts::checkpoint_gen::exportable()
                                     : vtts::checkpoint_gen::tiny();
  spec.seed = seed;
  // An empty path leaves the built-in unigram tokenizer, set on the next line, as the one written.
  spec.tokenizer_source = tokenizer;
  if (tokenizer.empty()) spec.tokenizer_json = vtts::checkpoint_gen::unigram_tokenizer_json();
  // Emptying the spec's gguf entries leaves model.safetensors as the only weights file, as
  // --no-gguf promises.
  if (!gguf) spec.gguf.clear();
  spec.legacy_names = legacy_names;
  vtts::checkpoint_gen::FolderOptions options;
  // Progress goes to stderr, like every other message.
  options.progress = [](std::string_view line) { fmt::print(stderr, "make_checkpoint: {}\n", line); };
  auto files = vtts::checkpoint_gen::write_checkpoint_folder(output, spec, options);
  if (!files) {
    fmt::print(stderr, "make_checkpoint: {}\n", files.error());
    return 1;
  }
  fmt::print(stderr, "wrote {}\n", output);
  return 0;
}
