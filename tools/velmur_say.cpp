// velmur-say: text to speech through the CPU engine's synthesizer, the way a
// program using the library does it: locate the checkpoint, build the
// synthesizer, register the checkpoint's voices, stream the text.
//
//   velmur-say [options] [TEXT...]        (no TEXT: read it from stdin or -f FILE)
//
// Without --model it speaks with a demo checkpoint of seeded random weights in
// the real layout, written on first use: the whole road from text to PCM runs,
// but the voice is noise-like until a trained checkpoint is given.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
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
#include "checkpoint.hpp"
#include "demo_checkpoint.hpp"
#include "synth/builder.hpp"
#include "synth/synth.hpp"
#include "tensor/heap.hpp"
#include "tensor/thread_pool.hpp"
#include "platform/wav.hpp"

namespace {

using namespace vtts;
namespace fs = std::filesystem;

constexpr std::string_view usage =
    "usage: velmur-say [options] [TEXT...]\n"
    "Speaks TEXT (or the file given with -f, or standard input) into a WAV file.\n"
    "  -f, --file FILE     read the text from FILE ('-' for standard input)\n"
    "  -m, --model DIR     checkpoint folder (default: a demo checkpoint of random weights,\n"
    "                      written on first use to ./velmur-demo-checkpoint)\n"
    "  -v, --voice NAME    a voice of the checkpoint (default: its voice \"default\", else the first\n"
    "                      by name, else none)\n"
    "      --list-voices   print the checkpoint's voice names, one a line, and exit\n"
    "  -w, --weights TYPE  f32, q8_0, q8_1, q8k, q6k, q5_0, q5_1, q5k, q4_0, q4_1, q4k (default f32)\n"
    "  -l, --lang CODE     en, fr, de, es, pt, or none to skip normalisation (default en)\n"
    "  -o, --output FILE   WAV file to write, '-' for stdout (default velmur.wav)\n"
    "      --raw           stream 32-bit float PCM (24 kHz mono) to stdout as it is produced\n"
    "      --seed N        noise seed (default 42)\n"
    "      --temperature T noise temperature (default 0.7)\n"
    "      --threads N     tensor threads (default: the machine's; at most 4 per CPU)\n"
    "      --version       print the version and exit\n"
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
  std::optional<std::string> text_file;
  bool list_voices = false;
  std::vector<std::string> words;
};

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
    } else if (arg == "--version") {
      fmt::print("velmur-say {}\n", VELMUR_VERSION);
      return 0;
    } else if (arg == "-f" || arg == "--file") {
      if (!need(v)) return fail_usage(fmt::format("{} needs a value", arg));
      o.text_file = v;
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
    } else if (arg == "--list-voices") {
      o.list_voices = true;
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
  if (o.text_file && !o.words.empty())
    return fail_usage(fmt::format("the text comes from -f {} or from the arguments, not both", *o.text_file));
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

// The temporary WAV file being written, removed if SIGINT or SIGTERM ends the
// run (HeldName's removal is safe in a handler). The name goes only while it
// still means the file we hold open, never what took its place.
base::HeldName g_temp_output;

extern "C" void remove_temp_and_die(int signal_number) {
  g_temp_output.remove();
  // Die of the signal itself, so that the caller sees 128 + its number.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_interrupt_cleanup() {
  struct sigaction action {};
  action.sa_handler = remove_temp_and_die;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    // A signal ignored on entry (a background job of a script) stays ignored.
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Too long to keep, or not there to be told apart: left to the next sweep.
void set_temp_output(const fs::path& temp) { (void)g_temp_output.hold(temp.native()); }

void clear_temp_output() { g_temp_output.clear(); }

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
      auto spool = wav::SpooledWriter::create(sample_rate_hz);
      if (!spool) return failed(spool.error());
      out.spool_.emplace(std::move(*spool));
    } else {
      // The writer first removes what killed runs of the same output left (SIGKILL runs no handler).
      auto file = wav::FileWriter::create(o.output, sample_rate_hz);
      if (!file) return failed(file.error());
      set_temp_output(file->temp_path());
      out.file_.emplace(std::move(*file));
    }
    return out;
  }

  tensor::Result<void> write(std::span<const float> samples) {
    samples_ += samples.size();
    if (file_) return checked(file_->append(samples));
    if (spool_) return checked(spool_->append(samples));
    if (!samples.empty() && (std::fwrite(samples.data(), sizeof(float), samples.size(), stdout) != samples.size() ||
                             std::fflush(stdout) != 0))
      return std::unexpected(
          tensor::Error::io(tensor::IoError::from_errno(errno != 0 ? errno : EIO, "write the audio to standard output")));
    return {};
  }

  tensor::Result<void> finish() {
    if (file_) {
      auto committed = file_->commit();
      clear_temp_output();
      return checked(committed);
    }
    if (spool_) {
      auto copied = spool_->copy_to(stream_ ? stream_ : stdout);
      if (!copied) {
        const tensor::Error e = tensor::Error::msg(copied.error().to_string());
        return std::unexpected(stream_ ? e.with_path(output_) : e);
      }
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
  // The WAV writer's failures, as the program's own.
  static std::unexpected<tensor::Error> failed(const wav::Error& e) { return tensor::fail(e.to_string()); }
  static tensor::Result<void> checked(const wav::Result<void>& r) {
    if (!r) return failed(r.error());
    return {};
  }

  std::optional<wav::FileWriter> file_;
  std::optional<wav::SpooledWriter> spool_;
  std::FILE* stream_ = nullptr;  // a device or pipe named by -o
  std::string output_;
  uint64_t samples_ = 0;
};

// Sentences of a long text, grouped into pieces of at least this many words:
// each piece is one stream, and progress is shown after each.
constexpr std::size_t kPieceWords = 40;
// Texts of more sentences than this show progress.
constexpr std::size_t kQuietSentences = 3;

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The text cut after sentence ends ('.', '!' or '?' and white space) into
// pieces of whole sentences, each of kPieceWords words or more (the last may
// be shorter); the whole text as one piece when it has few sentences. Every
// chunk of a generation starts from the voice-primed state, so speaking the
// pieces one after the other only renews the noise at each piece.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    const char next = text[i + 1];
    if ((c == '.' || c == '!' || c == '?') && (next == ' ' || next == '\n' || next == '\t' || next == '\r')) {
      sentences.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) sentences.push_back(text.substr(start));
  if (sentences.size() <= kQuietSentences) return {text};
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0, words = 0, offset = 0;
  for (std::string_view sentence : sentences) {
    offset += sentence.size();
    words += count_words(sentence);
    if (words >= kPieceWords) {
      pieces.push_back(text.substr(piece_start, offset - piece_start));
      piece_start = offset;
      words = 0;
    }
  }
  if (piece_start < text.size() && count_words(text.substr(piece_start)) > 0) pieces.push_back(text.substr(piece_start));
  return pieces;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A one-off process: its first sentence is what the user waits for.
  (void)tensor::use_huge_page_heap();
  Options o;
  if (auto code = parse_args(argc, argv, o)) return *code;
  install_interrupt_cleanup();
  if (o.threads) {
    if (auto set = tensor::set_num_threads(*o.threads); !set) return fail(set.error().to_string());
  }

  auto quant = synth::Quant::from_str(o.weights);
  if (!quant) {
    // Other speech tools write their WAV with -w FILE: say where that goes here.
    const bool looks_like_file = o.weights.find_first_of("./") != std::string::npos;
    return fail_usage(fmt::format("-w/--weights takes a weight type, not '{}'{}", o.weights,
                                  looks_like_file ? "; write the audio to a file with -o FILE" : ""));
  }
  auto normalize = preprocess::Normalize::from_str(o.lang);
  if (!normalize) return fail_usage(normalize.error().to_string());

  // A text file is read before anything slow: a wrong name fails at once.
  std::string text = join_words(o.words);
  const bool from_file = o.text_file && *o.text_file != "-";
  if (from_file) {
    auto read = read_file(*o.text_file);
    if (!read) return fail(fmt::format("-f {}", read.error().to_string()));
    text = std::move(*read);
  }

  fs::path dir;
  if (o.model) {
    dir = *o.model;
  } else {
    auto demo = demo::demo_checkpoint(fs::current_path() / "velmur-demo-checkpoint");
    if (!demo) return fail(demo.error().to_string());
    dir = *demo;
  }

  const auto t_load = std::chrono::steady_clock::now();
  auto ck = checkpoint::Checkpoint::locate(dir.string(), {.quant = *quant});
  if (!ck) {
    std::error_code ec;
    // velmur-export's output looks like a model too, but the CPU engine reads the checkpoint it came from.
    if (fs::exists(dir / "bundle.json", ec) && !fs::exists(dir / "config.json", ec))
      return fail(fmt::format("-m {}: this is an exported model folder (it has bundle.json), for the C interface and "
                              "the speech service; -m takes a checkpoint folder (config.json, tokenizer.json, the "
                              "weights), such as the one it was exported from",
                              dir.string()));
    // Name a config.json that cannot be read as a file by its path.
    if (fs::is_directory(dir / "config.json", ec)) return fail(read_file(dir / "config.json").error().to_string());
    return fail(ck.error().to_string());
  }
  std::optional<AudioOut> out;
  if (!o.list_voices) {
    // Before the weights load and long before synthesis: an unwritable output fails now.
    auto opened = AudioOut::open(o, base::saturating_cast<uint32_t>(ck->config.mimi.sample_rate));
    if (!opened) return fail(opened.error().to_string());
    out.emplace(std::move(*opened));
  }

  synth::SynthBuilder b;
  b.config = ck->config;
  b.weights = ck->weights;
  b.quant = *quant;
  b.tokenizer_file = ck->tokenizer;
  b.normalize = *normalize;
  b.seed = o.seed;
  b.temperature = o.temperature;
  b.post_chain = {comp::GainConfig{0.0f}, comp::LimiterConfig{3.0f, 1.0f, 100.0f}};
  auto built = synth::SynthBuilder::build(std::move(b));
  if (!built) return fail(fmt::format("{}: {}", dir.string(), built.error().to_string()));
  synth::Synth synth = std::move(*built);
  ck->register_voices(synth);

  if (o.list_voices) {
    for (const std::string& name : synth->voices()) fmt::print("{}\n", name);
    return 0;
  }
  const std::vector<std::string> voices = synth->voices();
  if (o.voice && std::ranges::find(voices, *o.voice) == voices.end()) {
    std::string names;
    for (const std::string& name : voices) names += (names.empty() ? "" : ", ") + name;
    return fail(fmt::format("-v {}: {} has no such voice; its voices are: {}", *o.voice, dir.string(),
                            names.empty() ? "none" : names));
  }
  fmt::print(stderr, "loaded {} ({}, voice {}) in {:.0f} ms\n", dir.string(), synth->quant().to_string(),
             o.voice.value_or(synth->default_voice().value_or("none")), seconds_since(t_load) * 1000.0);

  if (o.words.empty() && !from_file) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  const std::vector<std::string_view> pieces = pieces_of(text);
  const std::size_t total_words = count_words(text);
  synth::SpeechOptions options;
  options.voice = o.voice;

  const auto t0 = std::chrono::steady_clock::now();
  std::optional<double> first_ms;
  std::size_t words_done = 0;
  for (std::string_view piece : pieces) {
    auto stream = synth->stream_with(piece, options);
    if (!stream) return fail(stream.error().to_string());
    // Each item is written as it arrives: memory stays flat however long the text.
    for (auto& item : *stream) {
      if (!item) return fail(item.error().to_string());
      if (!first_ms && !item->empty()) first_ms = seconds_since(t0) * 1000.0;
      if (auto written = out->write(*item); !written) return fail(written.error().to_string());
    }
    words_done += count_words(piece);
    if (pieces.size() > 1) {
      const double audio_s = static_cast<double>(out->samples()) / synth->sample_rate();
      const double wall_s = seconds_since(t0);
      fmt::print(stderr, "{}/{} words, {:.1f} s of audio, {:.2f}x real time\n", words_done, total_words, audio_s,
                 wall_s > 0 ? audio_s / wall_s : 0.0);
    }
  }
  const double wall_s = seconds_since(t0);
  if (auto done = out->finish(); !done) return fail(done.error().to_string());
  const double audio_s = static_cast<double>(out->samples()) / synth->sample_rate();
  fmt::print(stderr, "{:.2f} s of audio in {:.2f} s ({:.1f}x real time), first audio after {:.0f} ms{}\n",
             audio_s, wall_s, wall_s > 0 ? audio_s / wall_s : 0.0, first_ms.value_or(0.0),
             o.raw || o.output == "-" ? "" : fmt::format(", written to {}", o.output));
  return 0;
}
