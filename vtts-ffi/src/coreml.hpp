#pragma once
// The engine behind the exported C functions: a model folder's bundle.json,
// tokenizer and voices joined to the Core ML speech driver. It plans a text
// into token chunks and has the driver speak them one after another.
//
// Not synchronised: its owner makes one call at a time. Every failure is a
// plain message text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan.hpp"
#include "preprocess/settings.hpp"
#include "velmur/driver/config.hpp"
#include "velmur/driver/voice.hpp"

namespace vtts::tok {
class Tok;
}
namespace vtts_coreml::velmur::driver {
class Velmur;
}

namespace vtts_ffi::coreml {

template <typename T>
using Result = std::expected<T, std::string>;

using vtts_coreml::velmur::driver::DriverConfig;
using vtts_coreml::velmur::driver::Voice;

// Latent frames per second of the model.
inline constexpr double frame_rate = 12.5;
// Chunks are cut at words once they pass this many tokens.
inline constexpr std::size_t chunk_tokens_max = 200;

// What the engine takes from bundle.json.
struct Bundle {
  DriverConfig config;                 // seed 0, accelerate false
  std::vector<std::string> languages;  // string elements of `languages`, in order
};

// Reads the engine's keys from bundle.json text. "bundle.json: {}" for text
// that is not JSON, "bundle.json has no {}" (bare key name) for a required
// key that is absent or not a number; numbers saturate into their type.
[[nodiscard]] Result<Bundle> parse_bundle(std::string_view json);

// The voices of a model folder: stems of voices/*.safetensors in byte order.
[[nodiscard]] std::vector<std::string> voice_names(const std::filesystem::path& folder);

// Reads voices/NAME.safetensors: `emb` rows (shape [1, positions, d] or
// [positions, d]) and the optional `conditions`. A name that is not a plain
// file name inside the voices folder is refused before anything is read.
[[nodiscard]] Result<Voice> load_voice(const std::filesystem::path& folder, std::string_view name);

// Plans a text for a prefill graph of `prefill_len` rows: packed chunks cut at
// words past min(prefill_len, 200) tokens, chunks without tokens dropped, and
// "one character is {} tokens, over the {} the model takes" when a chunk still
// has more than prefill_len tokens.
[[nodiscard]] Result<std::vector<vtts::plan::Chunk>> plan(const vtts::Tokenizer& tokenizer, std::string_view text,
                                                         vtts::preprocess::Normalize normalize,
                                                         std::size_t prefill_len);

// Replaces `out` with `in`, every NaN and infinity as 0.0 (capacity kept).
void copy_finite(std::span<const float> in, std::vector<float>& out);

struct SpeakStats {
  std::uint32_t frames = 0;  // summed over the chunks, modulo 2^32
  std::uint64_t samples = 0;
  double first_audio_ms = 0.0;  // 0 when no chunk was generated
  double total_ms = 0.0;
};

// Takes one block of finite samples (the engine's own buffer, valid during
// the call); false stops speaking.
using Sink = std::function<bool(std::span<const float>)>;

class Engine {
 public:
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  // compute_unit: 0 (CPU only) or 2 (flow graphs also on the Neural Engine).
  // Reads bundle.json, the voices, the first voice, tokenizer.json, the
  // language ("en" .. "pt", "none"/"off"), then loads the driver.
  [[nodiscard]] static Result<Engine> open(const std::filesystem::path& folder, std::uint32_t compute_unit,
                                           std::string_view language);

  // Loads the named voice file and conditions the driver with it.
  [[nodiscard]] Result<void> set_voice(std::string_view name);
  // Replaces the normalisation setting; unchanged on failure.
  [[nodiscard]] Result<void> set_language(std::string_view code);
  // Plans the text and generates its chunks in order, handing every block to
  // `sink` on this thread. A stop asked for by the sink is a success.
  [[nodiscard]] Result<SpeakStats> speak(std::string_view text, const Sink& sink);

  const std::vector<std::string>& voice_names() const noexcept { return voice_names_; }
  const std::vector<std::string>& language_codes() const noexcept { return language_codes_; }
  const DriverConfig& config() const noexcept;
  vtts::preprocess::Normalize normalize() const noexcept { return normalize_; }

 private:
  Engine() = default;

  std::unique_ptr<vtts::tok::Tok> tokenizer_;
  std::unique_ptr<vtts_coreml::velmur::driver::Velmur> driver_;
  std::filesystem::path folder_;
  std::vector<std::string> voice_names_;
  std::vector<std::string> language_codes_;
  vtts::preprocess::Normalize normalize_;
};

}  // namespace vtts_ffi::coreml
