// velmur-export: a Core ML model folder from a CPU checkpoint folder.
//
//   velmur-export -m CHECKPOINT -o MODEL_DIR [--ctx N] [--prefill-len N]
//                 [--max-frames N] [--temperature T] [--built N]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "export/model_export.hpp"

namespace {

// Printed to stdout for --help and to stderr after every usage error.
constexpr std::string_view usage =
    "usage: velmur-export -m CHECKPOINT -o MODEL_DIR [options]\n"
    "  -m, --model DIR      checkpoint folder (config.json, model.safetensors, tokenizer.json, voices/)\n"
    "  -o, --output DIR     model folder to write (must not exist or be empty)\n"
    "  --ctx N              key/value ring positions (default 512)\n"
    "  --prefill-len N      tokens per text chunk at most (default 64)\n"
    "  --max-frames N       latent frames per chunk at most (default 250)\n"
    "  --temperature T      noise temperature written for the engine (default 0.7)\n"
    "  --built N            build number of the folder (default 1)\n";

// Usage errors exit with 2, a failed export with 1 and success with 0.
int fail_usage(const std::string& message) {
  fmt::print(stderr, "velmur-export: {}\n{}", message, usage);
  return 2;
}

// Parses into whatever type the option field has; the whole text must be consumed, so "0.7s", ""
// and a negative value for an unsigned field are all rejected.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string checkpoint, output;
  vtts::model_export::ExportOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", usage);
      return 0;
    }
    // Every option other than help takes a value, so this one list decides: anything else,
    // including a bare word, is an unknown option.
    const bool takes_value = arg == "-m" || arg == "--model" || arg == "-o" || arg == "--output" || arg == "--ctx" ||
                             arg == "--prefill-len" || arg == "--max-frames" || arg == "--temperature" ||
                             arg == "--built";
    if (!takes_value) return fail_usage(fmt::format("unknown option '{}'", arg));
    // The missing value is checked before i moves, so a trailing option is reported by its own
    // name.
    if (i + 1 >= argc) return fail_usage(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    bool ok = true;
    // A repeated option keeps its last value.
    if (arg == "-m" || arg == "--model") checkpoint = value;
    else if (arg == "-o" || arg == "--output") output = value;
    else if (arg == "--ctx") ok = parse_number(value, options.ctx);
    else if (arg == "--prefill-len") ok = parse_number(value, options.prefill_len);
    else if (arg == "--max-frames") ok = parse_number(value, options.max_frames);
    else if (arg == "--built") ok = parse_number(value, options.built);
    else ok = parse_number(value, options.temperature);
    if (!ok) return fail_usage(fmt::format("{} takes a number, not '{}'", arg, value));
  }
  // The required folders are checked after the loop, so -m and -o can appear anywhere on the line.
  if (checkpoint.empty()) return fail_usage("a checkpoint folder (-m DIR) is required");
  if (output.empty()) return fail_usage("an output folder (-o DIR) is required");
  // Progress goes to stderr, like every other message.
  options.progress = [](std::string_view line) { fmt::print(stderr, "velmur-export: {}\n", line); };
  auto done = vtts::model_export::export_model(checkpoint, output, options);
  if (!done) {
    fmt::print(stderr, "velmur-export: {}\n", done.error());
    return 1;
  }
  fmt::print(stderr, "velmur-export: wrote {}\n", output);
  return 0;
}
