// End-to-end speed of the speech model on a realistic checkpoint: per frame
// one generation step and one latent decode (1920 samples, 80 ms of audio),
// for each weight file at 1 and 2 threads.
//
//   tts_model_bench [--checkpoint DIR] [--frames N] [--threads 1,2] [--types f32,q8_0,q4k]
//
// Without --checkpoint a realistic checkpoint is generated once into
// $TMPDIR/vtts-bench-checkpoint. Every configuration runs in a fresh process
// (this program started again with --run), so each reports its own peak
// memory. Reported: ms per frame, real-time factor (audio seconds per compute
// second), time from the first text prompt to the first PCM, and peak RSS.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/checkpoint_gen.hpp"
#include "flow_lm/rng.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/weight_store.hpp"
#include "tok.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur_testing/bench.hpp"

// Passed to posix_spawn so each child run inherits this process's environment unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vtts::weight_type::WeightType;

// The one text prompt that every run tokenizes and feeds before its timed frames.
constexpr std::string_view kText =
    "The quick brown fox jumps over the lazy dog, and then it runs far away into the forest.";

// The defaults give 100 frames over three weight types and two thread counts, which is six child
// runs.
struct Options {
  std::filesystem::path checkpoint;
  uint64_t frames = 100;
  std::vector<size_t> threads{1, 2};
  std::vector<std::string> types{"f32", "q8_0", "q4k"};
};

// The comma-separated parts, empty ones skipped: "1,,2" -> {"1", "2"}.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> parts = velmur::bench::split_commas(s);
  std::erase(parts, "");
  return parts;
}

// Maps a --types name to its file in the checkpoint directory. Any name other than q8_0 and q4k
// falls back to the safetensors file, f32 included. run checks the name separately through
// from_name, so an unknown type still fails there.
std::string weights_file(std::string_view type) {
  if (type == "q8_0") return "model.q8.gguf";
  if (type == "q4k") return "model.q4k.gguf";
  return "model.safetensors";
}

// Exits with status 1, which spawn_self returns to main as the exit code of that run.
[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "tts_model_bench: {}\n", message);
  std::exit(1);
}

// Unwraps a result or dies, naming the step that failed; the error type needs to_string.
template <class T, class E>
T must(std::expected<T, E> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

void must_ok(const tensor::Result<void>& r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
}

// Fractional milliseconds, so sub-millisecond steps keep their precision once they are divided per
// frame.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One configuration, in this process: load, prime with the checkpoint's
// voice, warm up, then time `frames` frames after one text prompt.
int run(const std::filesystem::path& dir, const std::string& type_name, size_t threads, uint64_t frames) {
  // The thread count is set before anything loads, so all later work runs with it.
  if (auto set = tensor::set_num_threads(threads); !set) die(set.error().to_string());
  const auto type = vtts::weight_type::from_name(type_name);
  if (!type) die("unknown weight type " + type_name);

  // load_ms covers reading the config, opening the weights and tokenizer, tokenizing, loading the
  // model and opening the voice.
  const auto t_load = Clock::now();
  std::string text;
  {
    FILE* f = std::fopen((dir / "config.json").c_str(), "rb");
    if (!f) die("cannot open " + (dir / "config.json").string());
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  auto config = vtts::tts_model::parse_tts_config(text);
  if (!config) die("config.json: " + config.error().to_string());
  auto store = must(tensor::WeightStore::open(dir / weights_file(type_name)), "weights");
  auto tok = must(vtts::tok::Tok::open(dir / "tokenizer.json"), "tokenizer");
  const auto tokens = must(tok.encode(kText), "tokenize");
  auto model = must(vtts::tts_model::TTSModel::load(store.root(), nullptr, *config, {}, *type), "model");
  auto voice_store = must(tensor::WeightStore::open(dir / "voices" / "alice.safetensors"), "voice");
  auto voice = must(voice_store.root().get_unchecked("emb"), "voice emb");
  const double load_ms = ms(Clock::now() - t_load);

  // Positions for the voice frames, the text tokens and every generated frame, plus 8 spare. For
  // example, a 125-frame voice, 20 tokens and 100 frames give 253.
  const uint64_t budget = voice.dim(1) + tokens.size() + frames + 8;
  // The voice prompt runs once, into a state sized only for the voice. Each generate call starts
  // from this primed state widened to budget, so the warm-up and the timed run begin from the same
  // point.
  auto primed = must(model.init_flow_lm_state(1, voice.dim(1)), "state");
  must_ok(model.prompt_audio(primed, voice), "voice prompt");

  struct Timing {
    Clock::duration first_audio{};
    Clock::duration total{};
    Clock::duration steps{};
    Clock::duration decodes{};
    float peak = 0.0f;  // largest |sample|; NaN when one is not finite
  };
  // Runs n frames from the primed state and returns their timings; the Timing fields are filled
  // per frame inside the loop.
  auto generate = [&](uint64_t n) {
    Timing t;
    vtts::tts_model::TTSState state{must(primed.transformer.with_seq_budget(budget), "widen"), primed.conditions};
    // A fresh decoder state for each call, so the warm-up's decoder history does not reach the
    // timed run.
    auto decoder = must(model.mimi().init_state(1, 0), "decoder state");
    // A fixed seed, so the warm-up and the timed run draw the same noise sequence.
    auto rng = must(vtts::flow_lm::NormalRng::create(7, 0.7f), "rng");
    // The clock starts before the text prompt, so first_audio includes prompting as well as the
    // first step and decode.
    const auto start = Clock::now();
    must_ok(model.prompt_text(state, tokens), "text prompt");
    auto input = vtts::flow_lm::StepInput::bos(1);
    for (uint64_t f = 0; f < n; ++f) {
      const auto t0 = Clock::now();
      auto step = must(model.generate_step(state, input, rng), "step");
      // t1 splits each frame into step time and decode time; the two sums add up to less than
      // total, which also covers the prompt and the sample scan.
      const auto t1 = Clock::now();
      auto pcm = must(model.decode_latent(step.latent, decoder), "decode");
      t.steps += t1 - t0;
      t.decodes += Clock::now() - t1;
      // The real-time factor below assumes exactly 1920 samples per frame, so any other count ends
      // the run.
      if (pcm.dim(2) != 1920) die("a frame did not decode to 1920 samples");
      // std::max keeps its first argument when the comparison fails, so once peak becomes NaN it
      // stays NaN for the rest of the run.
      for (float v : pcm.to_vec()) t.peak = std::isfinite(v) ? std::max(t.peak, std::abs(v)) : NAN;
      if (f == 0) t.first_audio = Clock::now() - start;
      // Each step is fed the previous step's latent; only the first step gets bos.
      input = vtts::flow_lm::StepInput::previous(std::move(step.latent));
    }
    t.total = Clock::now() - start;
    return t;
  };
  // Four untimed frames come first, so one-time costs stay out of the timed numbers.
  generate(4);  // warm-up: pool threads, allocator, caches
  const Timing t = generate(frames);

  // ru_maxrss is the peak resident size of this process in kilobytes on Linux; dividing by 1024
  // gives MB. Each configuration runs in its own process, so the peak is its own.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // For example, 100 frames × 1920 / 24000 = 8 s of audio; if they took 4000 ms, the realtime
  // column shows 2.00x.
  const double audio_s = static_cast<double>(frames) * 1920.0 / 24000.0;
  const double total_ms = ms(t.total);
  const double n = static_cast<double>(frames);
  fmt::print("{:<5} {:>7} {:>9.2f} {:>8.2f} {:>9.2f} {:>9.2f}x {:>14.1f} {:>12.0f} {:>9.0f} {:>10.3g}\n", type_name,
             threads, total_ms / n, ms(t.steps) / n, ms(t.decodes) / n, audio_s / (total_ms / 1000.0),
             ms(t.first_audio), static_cast<double>(usage.ru_maxrss) / 1024.0, load_ms, t.peak);
  // Flushed before exit so this row reaches stdout ahead of the next child's row.
  std::fflush(stdout);
  return 0;
}

// Starts this executable again with args and waits for it. Returns the child's exit status, or 1
// if it ended by a signal.
int spawn_self(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start a run");
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

constexpr std::string_view kUsage =
    "usage: tts_model_bench [--checkpoint DIR] [--frames N] [--threads 1,2] [--types f32,q8_0,q4k]\n";

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the value after the current option, or exits with status 2 when the option is last.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "tts_model_bench: {} needs a value\n{}", arg, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // --run returns at once with the child's result, taking four values in a fixed order. stoul
    // and stoull throw on text that is not a number.
    if (arg == "--run") {  // internal: one configuration
      const std::string dir = next(), type = next(), threads = next(), frames = next();
      return run(dir, type, std::stoul(threads), std::stoull(frames));
    } else if (arg == "--checkpoint") {
      opt.checkpoint = next();
    } else if (arg == "--frames") {
      opt.frames = std::stoull(next());
    } else if (arg == "--threads") {
      // The defaults are cleared, so --threads replaces them instead of adding to them.
      opt.threads.clear();
      for (const auto& t : split(next())) opt.threads.push_back(std::stoul(t));
    } else if (arg == "--types") {
      opt.types = split(next());
    } else if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      fmt::print(stderr, "tts_model_bench: unknown option '{}'\n{}", arg, kUsage);
      return 2;
    }
  }
  // A checkpoint is generated only when none was given. The q4k file serves as the sign that a
  // checkpoint was already written, so an existing directory is reused.
  if (opt.checkpoint.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    opt.checkpoint = std::filesystem::path(tmp ? tmp : "/tmp") / "vtts-bench-checkpoint";
    if (!std::filesystem::exists(opt.checkpoint / "model.q4k.gguf")) {
      fmt::print(stderr, "generating a realistic checkpoint in {} ...\n", opt.checkpoint.string());
      auto spec = vtts::checkpoint_gen::realistic();
      // VTTS_SOURCE_DIR must come from the build, since this file does not define it.
      spec.tokenizer_source = std::filesystem::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
      (void)must(vtts::checkpoint_gen::write_checkpoint(opt.checkpoint, spec), "checkpoint");
    }
  }
  fmt::print("checkpoint {}: {} frames of 80 ms per run, one step + one decode per frame\n",
             opt.checkpoint.string(), opt.frames);
  // The column widths match the row format that each child prints in run.
  fmt::print("{:<5} {:>7} {:>9} {:>8} {:>9} {:>10} {:>14} {:>12} {:>9} {:>10}\n", "type", "threads", "ms/frame", "step ms",
             "decode ms", "realtime", "first audio ms", "peak RSS MB", "load ms", "peak |pcm|");
  // Flushed before any child starts, so the header comes ahead of their rows on the shared stdout.
  std::fflush(stdout);
  int rc = 0;
  for (const auto& type : opt.types) {
    for (size_t threads : opt.threads) {
      // The exit codes are OR-ed together: a failed run makes the overall status non-zero, but the
      // remaining runs still go ahead.
      rc |= spawn_self({argv[0], "--run", opt.checkpoint.string(), type, std::to_string(threads),
                        std::to_string(opt.frames)});
    }
  }
  return rc;
}
