/*
 * Implements the engine that the C functions wrap. Engine::open reads bundle.json through
 * read_file and parse_bundle, lists the voices, loads the first voice, opens the tokenizer, parses
 * the language and then loads the driver, returning the first failure as a message text. set_voice
 * and set_language replace the driver's voice or the stored normalisation. speak plans the text
 * into chunks, runs them through the driver in order, passes every block through copy_finite into
 * one reused buffer before the sink sees it, and sums the driver's counts into SpeakStats.
 */
#include "coreml.hpp"

#include <chrono>
#include <cmath>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numeric.hpp"
#include "detail/quote.hpp"
#include "loader/voice_folders.hpp"
#include "tok.hpp"
#include "velmur/driver/driver.hpp"
#include "weights/weights.hpp"

namespace vtts_ffi::coreml {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Any JSON number, taken as a double first; a string of digits is not one.
std::optional<double> number_at(const nlohmann::json& object, const char* key) {
  // A document that is not an object (an array, a number) has no keys, so every key reads as
  // absent: "[1, 2]" is reported as "bundle.json has no d".
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // is_number holds for integers and floats but not for strings or null, so "ctx": "40" and
  // "eos_threshold": null both count as missing.
  if (it == object.end() || !it->is_number()) return std::nullopt;
  // Going through double lets every key saturate the same way later; 18446744073709551615 becomes
  // 2^64 as a double and ends as the size_t maximum.
  return it->get<double>();
}

double milliseconds(std::chrono::nanoseconds d) {
  // Whole seconds and the nanosecond rest are converted separately and added: 1.5 s is 1 +
  // 500000000 / 1e9 = 1.5, times 1000 gives 1500 ms.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
  return seconds * 1000.0;
}

std::string display(const vtts::Error& e) { return e.to_string(); }

// The whole file, or the system's error text.
Result<std::string> read_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from passing into a program started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The message is the errno text alone; Engine::open prefixes it, giving for instance
  // "bundle.json: No such file or directory".
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(err));
    }
    // Zero bytes means end of file; an empty file gives an empty string, which parse_bundle then
    // refuses as JSON.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<Bundle> parse_bundle(std::string_view json) {
  nlohmann::json doc;
  try {
    // Any parse failure, empty input included, becomes "bundle.json: " plus the library's text;
    // only nlohmann exceptions are caught.
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("bundle.json: {}", e.what()));
  }

  const nlohmann::json no_object;
  // find is called only on an object; for anything else, or when dims is absent, dims is the null
  // no_object and its keys read as missing.
  const auto dims_it = doc.is_object() ? doc.find("dims") : doc.end();
  const nlohmann::json& dims = doc.is_object() && dims_it != doc.end() ? *dims_it : no_object;

  struct Key {
    const char* name;
    bool in_dims;
  };
  // Read in this order; the first missing one is reported.
  static constexpr Key keys[] = {
      {"d", true},         {"heads", true},     {"layers", true},      {"ff", true},
      {"ldim", true},      {"flow_d", true},    {"flow_blocks", true}, {"ctx", false},
      {"prefill_len", false}, {"mimi_window", false}, {"max_frames", false}, {"eos_threshold", false},
      {"temperature", false},
  };
  double values[std::size(keys)] = {};
  // The first key that fails ends parsing, so a bundle without dims reports d before any top-level
  // key; values[i] belongs to keys[i], which the index-based copies below rely on.
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const auto v = number_at(keys[i].in_dims ? dims : doc, keys[i].name);
    if (!v) return std::unexpected(fmt::format("bundle.json has no {}", keys[i].name));
    values[i] = *v;
  }

  Bundle b;
  // Values are cut into size_t by saturating: 250.9 gives 250, -3 and -0.5 give 0, 1e30 gives the
  // size_t maximum.
  const auto size = [](double v) { return base::saturating_cast<std::size_t>(v); };
  DriverConfig& c = b.config;
  // These indexes must follow the keys table: 0 to 6 are the dims entries, 7 to 10 the top-level
  // sizes, 11 and 12 the two floats.
  c.d = size(values[0]);
  c.heads = size(values[1]);
  c.layers = size(values[2]);
  c.ff = size(values[3]);
  c.ldim = size(values[4]);
  c.flow_d = size(values[5]);
  c.flow_blocks = size(values[6]);
  c.ctx = size(values[7]);
  c.prefill_len = size(values[8]);
  c.mimi_window = size(values[9]);
  c.max_frames = size(values[10]);
  c.eos_threshold = static_cast<float>(values[11]);
  c.temperature = static_cast<float>(values[12]);
  // accelerate is not set here; Engine::open sets it from the compute unit.
  c.seed = 0;

  // doc is an object here, since every required key was found in it; a languages value that is not
  // an array is ignored, non-string elements are skipped and duplicates are kept.
  if (const auto it = doc.find("languages"); it != doc.end() && it->is_array()) {
    for (const auto& code : *it)
      if (code.is_string()) b.languages.push_back(code.get<std::string>());
  }
  return b;
}

std::vector<std::string> voice_names(const fs::path& folder) {
  std::vector<std::string> names;
  // A missing voices folder yields an empty list, which Engine::open refuses.
  for (auto& entry : vtts::loader::voices_in(folder / "voices")) names.push_back(std::move(entry.name));
  return names;
}

Result<Voice> load_voice(const fs::path& folder, std::string_view name) {
  // The name becomes a path: one that would leave the voices folder (or be
  // cut short at a NUL) is no voice of this model.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::unexpected(
        fmt::format("voice name {} is not a file name in the voices folder", vtts::detail::debug_quoted(name)));

  // A missing file fails inside Weights::open with the file's path and the system text.
  auto weights = vtts_coreml::Weights::open(folder / "voices" / fmt::format("{}.safetensors", name));
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto emb = weights->get("emb");
  if (!emb) return std::unexpected(fmt::format("voice {} has no `emb` tensor", name));
  // A scalar has no rows to count, so it is refused before shape[0] would be read.
  if (emb->shape.empty())
    return std::unexpected(fmt::format("voice {} has a scalar `emb` tensor; it needs rows of the model width", name));

  Voice voice;
  voice.emb.assign(emb->values.begin(), emb->values.end());
  // Shape {1, 40, 4} and shape {40, 4} both give 40 positions; emb is copied flat either way.
  voice.positions = base::saturating_cast<std::size_t>(emb->shape.size() == 3 ? emb->shape[1] : emb->shape[0]);
  if (auto conditions = weights->get("conditions"))
    voice.conditions = std::vector<float>(conditions->values.begin(), conditions->values.end());
  return voice;
}

Result<std::vector<vtts::plan::Chunk>> plan(const vtts::Tokenizer& tokenizer, std::string_view text,
                                           vtts::preprocess::Normalize normalize, std::size_t prefill_len) {
  // The chunks are packed first, then refitted: words are cut past min(prefill_len, 200) tokens
  // while one word may fill prefill_len, so with 256 rows word chunks stop at 200 but a 230-token
  // word stays whole.
  auto packed = vtts::plan::chunks(tokenizer, text, normalize, prefill_len, frame_rate);
  if (!packed) return std::unexpected(display(packed.error()));
  auto fitted = vtts::plan::fit_with_word_limit(std::move(*packed), std::min(prefill_len, chunk_tokens_max),
                                                prefill_len, tokenizer, frame_rate);
  if (!fitted) return std::unexpected(display(fitted.error()));

  std::vector<vtts::plan::Chunk> out;
  out.reserve(fitted->size());
  for (auto& chunk : *fitted) {
    if (chunk.tokens.empty()) continue;
    // A chunk still over prefill_len cannot enter the prefill graph, and the whole plan fails
    // rather than speak part of the text.
    if (chunk.tokens.size() > prefill_len)
      return std::unexpected(
          fmt::format("one character is {} tokens, over the {} the model takes", chunk.tokens.size(), prefill_len));
    out.push_back(std::move(chunk));
  }
  return out;
}

void copy_finite(std::span<const float> in, std::vector<float>& out) {
  out.clear();
  // out is cleared first, so it ends exactly as long as in while keeping its capacity; -0.0 and
  // subnormals pass through unchanged.
  for (float x : in) out.push_back(std::isfinite(x) ? x : 0.0f);
}

Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

const DriverConfig& Engine::config() const noexcept { return driver_->config(); }

Result<Engine> Engine::open(const fs::path& folder, std::uint32_t compute_unit, std::string_view language) {
  // Checked before the disk is touched: unit 1 fails this way even for a folder that does not
  // exist.
  if (compute_unit != 0 && compute_unit != 2) return std::unexpected(fmt::format("unknown compute unit {}", compute_unit));

  auto text = read_file(folder / "bundle.json");
  if (!text) return std::unexpected(fmt::format("bundle.json: {}", text.error()));
  auto bundle = parse_bundle(*text);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  bundle->config.accelerate = compute_unit == 2;

  Engine engine;
  engine.folder_ = folder;
  engine.voice_names_ = coreml::voice_names(folder);
  engine.language_codes_ = std::move(bundle->languages);
  // The voices are listed before anything heavy is loaded; the language codes from bundle.json are
  // kept as they are, unchecked.
  if (engine.voice_names_.empty()) return std::unexpected("no voices in the bundle");

  // Only the first voice in sorted order is read now; a broken file that sorts later fails only
  // when set_voice selects it.
  auto first = load_voice(folder, engine.voice_names_.front());
  if (!first) return std::unexpected(std::move(first.error()));

  // The tokenizer is read before the language is parsed, so a missing tokenizer.json is reported
  // even when the language is also invalid.
  auto tok = vtts::tok::Tok::open(folder / "tokenizer.json");
  if (!tok) return std::unexpected(display(vtts::Error::from_tensor(std::move(tok.error()))));
  engine.tokenizer_ = std::make_unique<vtts::tok::Tok>(std::move(*tok));

  auto normalize = vtts::preprocess::Normalize::from_str(language);
  if (!normalize) return std::unexpected(display(normalize.error()));
  engine.normalize_ = *normalize;

  // The driver comes last and takes the first voice; its own failures, such as a broken host
  // weights file, pass through as their text.
  auto driver = vtts_coreml::velmur::driver::Velmur::load(folder, bundle->config, std::move(*first));
  if (!driver) return std::unexpected(std::move(driver.error()));
  engine.driver_ = std::make_unique<vtts_coreml::velmur::driver::Velmur>(std::move(*driver));
  return engine;
}

Result<void> Engine::set_voice(std::string_view name) {
  // The voice is fully read and checked before the driver is touched, so a bad name or file fails
  // first.
  auto voice = load_voice(folder_, name);
  if (!voice) return std::unexpected(std::move(voice.error()));
  return driver_->set_voice(std::move(*voice));
}

Result<void> Engine::set_language(std::string_view code) {
  auto normalize = vtts::preprocess::Normalize::from_str(code);
  if (!normalize) return std::unexpected(display(normalize.error()));
  // Assigned only after parsing succeeds, so a bad code leaves the previous setting.
  normalize_ = *normalize;
  return {};
}

Result<SpeakStats> Engine::speak(std::string_view text, const Sink& sink) {
  // The clock starts before planning, so planning time counts in both first_audio_ms and total_ms.
  const auto start = Clock::now();
  auto chunks = plan(*tokenizer_, text, normalize_, driver_->config().prefill_len);
  // Planning failures, the empty-text message included, return before any block reaches the sink.
  if (!chunks) return std::unexpected(std::move(chunks.error()));

  std::uint64_t frames = 0, samples = 0;
  std::optional<std::chrono::nanoseconds> first_audio;
  // One buffer for the whole call: it grows to the largest block, so later
  // blocks are handed on without allocating.
  std::vector<float> block;
  // Each driver block is copied into block with non-finite values zeroed, and the sink's answer
  // goes back to the driver as go on or stop.
  const vtts_coreml::velmur::driver::Sink handler = [&](std::span<const float> pcm) {
    copy_finite(pcm, block);
    return sink(std::span<const float>(block));
  };

  for (const auto& chunk : *chunks) {
    auto gen = driver_->generate(chunk.tokens, chunk.extra_frames, chunk.frame_budget, handler);
    if (!gen) return std::unexpected(std::move(gen.error()));
    // Only the first generated chunk sets this: now minus start, less the chunk's elapsed time, is
    // when that chunk began; adding its time to first audio gives the call's. E.g. 300 ms − 250 ms
    // + 40 ms = 90 ms.
    if (!first_audio) first_audio = (Clock::now() - start) - gen->elapsed + gen->time_to_first_audio;
    frames += gen->frames;
    samples += gen->samples;
    // A stop from the sink is a success: the stopped chunk's counts are still added and later
    // chunks are never generated.
    if (gen->stopped) break;
  }

  SpeakStats stats;
  // A sum of 2^32 + 5 frames reports 5.
  stats.frames = static_cast<std::uint32_t>(frames);  // modulo 2^32
  stats.samples = samples;
  // Stays 0 when no chunk was generated.
  stats.first_audio_ms = first_audio ? milliseconds(*first_audio) : 0.0;
  stats.total_ms = milliseconds(Clock::now() - start);
  return stats;
}

}  // namespace vtts_ffi::coreml
