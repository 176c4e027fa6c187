// velmur-say: text to speech through the CPU engine's session.
//
//   velmur-say [options] [TEXT...]        (no TEXT: read it from stdin)
//
// Without --model it speaks with a demo checkpoint of seeded random weights in
// the real layout, written on first use: the whole road from text to PCM runs,
// but the voice is noise-like until a trained checkpoint is given.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "checkpoint/checkpoint_gen.hpp"
#include "synth/session_of.hpp"
#include "synth/session_ops.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/weight_store.hpp"
#include "tok.hpp"
#include "tts_model/config.hpp"
#include "wav.hpp"

namespace {

using namespace vtts;
namespace fs = std::filesystem;

constexpr std::string_view usage =
    "usage: velmur-say [options] [TEXT...]\n"
    "Speaks TEXT (or standard input) into a WAV file.\n"
    "  -m, --model DIR     checkpoint folder (default: a demo checkpoint of random weights,\n"
    "                      written on first use to ./velmur-demo-checkpoint)\n"
    "  -v, --voice NAME    voice embedding voices/NAME.safetensors (default: the first voice, else none)\n"
    "  -w, --weights TYPE  f32, q8_0, q8_1, q8k, q6k, q5_0, q5_1, q5k, q4_0, q4_1, q4k (default f32)\n"
    "  -l, --lang CODE     en, fr, de, es, pt, or none to skip normalisation (default en)\n"
    "  -o, --output FILE   WAV file to write, '-' for stdout (default velmur.wav)\n"
    "      --raw           stream 32-bit float PCM (24 kHz mono) to stdout as it is produced\n"
    "      --seed N        noise seed (default 42)\n"
    "      --temperature T noise temperature (default 0.7)\n"
    "      --threads N     tensor threads (default: the machine's; at most 4 per CPU)\n"
    "      --one-thread    generate and decode on one worker thread\n"
    "  -h, --help          this text\n";

struct Options {
  std::optional<fs::path> model;
  std::optional<std::string> voice;
  std::string weights = "f32";
  std::string lang = "en";
  std::string output = "velmur.wav";
  bool raw = false;
  uint64_t seed = 42;
  float temperature = 0.7f;
  std::optional<std::size_t> threads;
  bool one_thread = false;
  std::vector<std::string> words;
};

constexpr std::size_t kSeqBudgetAfterVoice = 1059;  // room for a 200-token chunk and its frames

int fail(std::string_view message) {
  fmt::print(stderr, "velmur-say: {}\n", message);
  return 1;
}

int fail_usage(std::string_view message) {
  fmt::print(stderr, "velmur-say: {}\n{}", message, usage);
  return 2;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Returns an exit code when the program should stop (usage or --help).
std::optional<int> parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto need = [&](std::string& out) -> bool {
      auto v = value();
      if (!v) return false;
      out = *v;
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", usage);
      return 0;
    } else if (arg == "-m" || arg == "--model") {
      if (!need(v)) return fail_usage(fmt::format("{} needs a value", arg));
      o.model = v;
    } else if (arg == "-v" || arg == "--voice") {
      if (!need(v)) return fail_usage(fmt::format("{} needs a value", arg));
      o.voice = v;
    } else if (arg == "-w" || arg == "--weights") {
      if (!need(o.weights)) return fail_usage(fmt::format("{} needs a value", arg));
    } else if (arg == "-l" || arg == "--lang") {
      if (!need(o.lang)) return fail_usage(fmt::format("{} needs a value", arg));
    } else if (arg == "-o" || arg == "--output") {
      if (!need(o.output)) return fail_usage(fmt::format("{} needs a value", arg));
    } else if (arg == "--temperature") {
      if (!need(v)) return fail_usage(fmt::format("{} needs a value", arg));
      char* end = nullptr;
      float t = std::strtof(v.c_str(), &end);
      if (end != v.c_str() + v.size() || !(t >= 0.0f) || !std::isfinite(t))
        return fail_usage(fmt::format("--temperature takes a finite number of at least 0, not '{}'", v));
      o.temperature = t;
    } else if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--one-thread") {
      o.one_thread = true;
    } else if (arg == "--seed" || arg == "--threads") {
      if (!need(v)) return fail_usage(fmt::format("{} needs a value", arg));
      auto n = parse_u64(v);
      if (!n || (arg == "--threads" && *n == 0))
        return fail_usage(fmt::format("{} takes a positive integer, not '{}'", arg, v));
      // Thousands of spinning pool threads would starve the whole machine.
      if (arg == "--threads" && *n > tensor::max_num_threads())
        return fail_usage(fmt::format("--threads {} is more than this machine allows: at most {} (4 per CPU, 16 to 256)",
                                      *n, tensor::max_num_threads()));
      if (arg == "--seed") o.seed = *n;
      else o.threads = *n;
    } else if (arg.size() > 1 && arg.front() == '-') {
      return fail_usage(fmt::format("unknown option '{}'", arg));
    } else {
      o.words.emplace_back(arg);
    }
  }
  return std::nullopt;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text.push_back(' ');
    text += w;
  }
  return text;
}

tensor::Result<fs::path> demo_checkpoint() {
  const fs::path dir = fs::current_path() / "velmur-demo-checkpoint";
  if (fs::exists(dir / "config.json") && fs::exists(dir / "model.safetensors")) return dir;
  fmt::print(stderr, "writing a demo checkpoint of random weights to {} ...\n", dir.string());
  auto spec = checkpoint_gen::tiny();
  // Random weights have no sense of an ending: let every chunk run to its frame budget.
  spec.eos_threshold = 1e30f;
  spec.tokenizer_source = fs::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
  TENSOR_TRY(auto files, checkpoint_gen::write_checkpoint(dir, spec));
  return files.dir;
}

fs::path weights_file(const fs::path& dir, std::string_view type) {
  if (type == "q8_0" && fs::exists(dir / "model.q8.gguf")) return dir / "model.q8.gguf";
  if (type == "q4k" && fs::exists(dir / "model.q4k.gguf")) return dir / "model.q4k.gguf";
  return dir / "model.safetensors";  // other types are quantised while loading
}

std::optional<fs::path> find_voice(const fs::path& dir, const std::optional<std::string>& name) {
  if (name) return dir / "voices" / (*name + ".safetensors");
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "voices", ec))
    if (e.path().extension() == ".safetensors") found.push_back(e.path());
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  return found.front();
}

// A whole text file; a folder, an unreadable file or a failed read is an error
// that names the path (not an empty text that then fails to parse).
tensor::Result<std::string> read_file(const fs::path& path) {
  auto io = [&](int code) { return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(code)).with_path(path)); };
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return std::unexpected(
        tensor::Error::io(tensor::IoError(tensor::IoCategory::InvalidInput, "a folder, not a file")).with_path(path));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return io(errno);
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return io(EIO);
  return out;
}

// Where the audio goes: a WAV file renamed into place at the end, a WAV for
// standard output spooled through a temporary file, or raw PCM on standard output.
class AudioOut {
 public:
  static tensor::Result<AudioOut> open(const Options& o, uint32_t sample_rate_hz) {
    AudioOut out;
    out.output_ = o.output;
    if (o.raw) return out;
    std::error_code ec;
    const auto st = fs::status(o.output, ec);
    if (o.output == "-" || (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_directory(st))) {
      // Standard output, a device or a pipe: written in one go at the end, exact sizes included.
      if (o.output != "-") {
        out.stream_ = std::fopen(o.output.c_str(), "wb");
        if (!out.stream_)
          return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno)).with_path(o.output));
      }
      TENSOR_TRY(auto spool, wav::SpooledWriter::create(sample_rate_hz));
      out.spool_.emplace(std::move(spool));
    } else {
      TENSOR_TRY(auto file, wav::FileWriter::create(o.output, sample_rate_hz));
      out.file_.emplace(std::move(file));
    }
    return out;
  }

  tensor::Result<void> write(std::span<const float> samples) {
    samples_ += samples.size();
    if (file_) return file_->append(samples);
    if (spool_) return spool_->append(samples);
    if (!samples.empty() && (std::fwrite(samples.data(), sizeof(float), samples.size(), stdout) != samples.size() ||
                             std::fflush(stdout) != 0))
      return std::unexpected(
          tensor::Error::io(tensor::IoError::from_errno(errno != 0 ? errno : EIO, "write the audio to standard output")));
    return {};
  }

  tensor::Result<void> finish() {
    if (file_) return file_->commit();
    if (spool_) {
      auto copied = spool_->copy_to(stream_ ? stream_ : stdout);
      if (!copied) return std::unexpected(stream_ ? copied.error().with_path(output_) : copied.error());
      return {};
    }
    return {};
  }

  AudioOut() = default;
  AudioOut(AudioOut&& other) noexcept
      : file_(std::move(other.file_)), spool_(std::move(other.spool_)), stream_(other.stream_),
        output_(std::move(other.output_)), samples_(other.samples_) {
    other.stream_ = nullptr;
  }
  AudioOut& operator=(AudioOut&&) = delete;
  ~AudioOut() {
    if (stream_) std::fclose(stream_);
  }

  uint64_t samples() const noexcept { return samples_; }

 private:
  std::optional<wav::FileWriter> file_;
  std::optional<wav::SpooledWriter> spool_;
  std::FILE* stream_ = nullptr;  // a device or pipe named by -o
  std::string output_;
  uint64_t samples_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto code = parse_args(argc, argv, o)) return *code;
  if (o.threads) {
    if (auto set = tensor::set_num_threads(*o.threads); !set) return fail(set.error().to_string());
  }

  std::string text = join_words(o.words);
  if (o.words.empty()) text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  auto type = weight_type::from_name(o.weights);
  if (!type) return fail_usage(fmt::format("unknown weight type '{}'", o.weights));
  auto normalize = preprocess::Normalize::from_str(o.lang);
  if (!normalize) return fail_usage(normalize.error().to_string());

  fs::path dir;
  if (o.model) {
    dir = *o.model;
    if (!fs::exists(dir / "config.json")) return fail(fmt::format("no config.json in {}", dir.string()));
  } else {
    auto demo = demo_checkpoint();
    if (!demo) return fail(demo.error().to_string());
    dir = *demo;
  }

  const auto t_load = std::chrono::steady_clock::now();
  auto config_text = read_file(dir / "config.json");
  if (!config_text) return fail(config_text.error().to_string());
  auto config = tts_model::parse_tts_config(*config_text);
  if (!config) return fail(fmt::format("{}: {}", (dir / "config.json").string(), config.error().to_string()));
  // Before the weights load and long before synthesis: an unwritable output fails now.
  auto out = AudioOut::open(o, base::saturating_cast<uint32_t>(config->mimi.sample_rate));
  if (!out) return fail(out.error().to_string());
  auto store = tensor::WeightStore::open(weights_file(dir, o.weights));
  if (!store) return fail(store.error().to_string());
  auto tok = tok::Tok::open(dir / "tokenizer.json");
  if (!tok) return fail(tok.error().to_string());
  auto loaded = tts_model::TTSModel::load(store->root(), std::make_unique<tok::Tok>(std::move(*tok)), *config, {},
                                          *type);
  if (!loaded) return fail(fmt::format("{}: {}", dir.string(), loaded.error().to_string()));
  auto model = std::make_shared<const tts_model::TTSModel>(std::move(*loaded));

  // Prime the state with the voice embedding, or with no voice.
  std::optional<tensor::Tensor> prompt;
  fs::path voice_path;
  if (auto voice = find_voice(dir, o.voice)) {
    auto vs = tensor::WeightStore::open(*voice);
    if (!vs) return fail(vs.error().to_string());
    if (!vs->contains("emb"))
      return fail(fmt::format("{} holds no voice embedding 'emb'", voice->string()));
    auto emb = vs->get("emb");
    if (!emb) return fail(emb.error().to_string());
    if (emb->rank() != 3)
      return fail(fmt::format("{}: the voice embedding 'emb' has the shape {}; a voice is (1, frames, {})",
                              voice->string(), emb->shape().to_string(), config->flow_lm.d_model));
    if (!base::all_finite(emb->to_vec()))
      return fail(fmt::format("{}: the voice embedding holds NaN or infinite values", voice->string()));
    prompt = std::move(*emb);
    voice_path = *voice;
  } else if (o.voice) {
    return fail(fmt::format("no voice named {}", *o.voice));
  }
  const std::size_t voice_frames = prompt ? prompt->dim(1) : 0;
  auto primed = model->init_flow_lm_state(1, voice_frames + 1);
  if (!primed) return fail(primed.error().to_string());
  auto primed_ok = prompt ? model->prompt_audio(*primed, *prompt) : model->prompt_no_voice(*primed);
  if (!primed_ok)
    return fail(voice_path.empty() ? primed_ok.error().to_string()
                                   : fmt::format("{}: {}", voice_path.string(), primed_ok.error().to_string()));

  synth::SessionParts<tts_model::TTSModel> parts{.model = model};
  parts.prefix_len = tts_model::filled_positions(*primed);
  parts.seq_budget = parts.prefix_len + kSeqBudgetAfterVoice;
  auto grown = synth::grow(*primed, parts.seq_budget);
  if (!grown) return fail(grown.error().to_string());
  parts.primed = std::move(*grown);
  parts.modules = {comp::GainConfig{0.0f}, comp::LimiterConfig{3.0f, 1.0f, 100.0f}};
  parts.normalization = *normalize;
  parts.frame_rate = config->mimi.frame_rate;
  parts.seed = o.seed;
  parts.max_tokens = 50;
  parts.temperature = o.temperature;
  parts.inline_decode = o.one_thread;
  synth::SessionOf session(std::move(parts));
  const double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_load).count();
  fmt::print(stderr, "loaded {} ({}) in {:.0f} ms\n", dir.string(), o.weights, load_ms);

  const auto t0 = std::chrono::steady_clock::now();
  auto stream = session.stream(text);
  if (!stream) return fail(stream.error().to_string());
  std::optional<double> first_ms;
  // Each item is written as it arrives: memory stays flat however long the text.
  for (auto& item : *stream) {
    if (!item) return fail(item.error().to_string());
    if (!first_ms && !item->empty())
      first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (auto written = out->write(*item); !written) return fail(written.error().to_string());
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (auto done = out->finish(); !done) return fail(done.error().to_string());
  const double audio_s = static_cast<double>(out->samples()) / session.sample_rate();
  fmt::print(stderr, "{:.2f} s of audio in {:.2f} s ({:.1f}x real time), first audio after {:.0f} ms{}\n",
             audio_s, wall_s, wall_s > 0 ? audio_s / wall_s : 0.0, first_ms.value_or(0.0),
             o.raw || o.output == "-" ? "" : fmt::format(", written to {}", o.output));
  return 0;
}
