/*
 * Implements BasicSynth's voice registry: listing and looking up voices, choosing a default,
 * registering voices from a file or from raw embeddings, and recomputing condition sums. Voices
 * live in voices_, which is guarded by the shared mutex registry_. Readers take a shared lock,
 * writers a unique one, and set_conditions also takes primed_mutex_ inside registry_ to drop
 * cached primed states. Every embedding is checked for non-finite values before register_voice
 * stores it, and register_voice also forgets any primed state for that name. Checkpoints with
 * baked-in voices refuse added voices. default_voice_locked and voice_for read voices_ without
 * locking it themselves.
 */
#pragma once
// BasicSynth: reporting, voice lookup, the voice registry and voice conditions.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/numeric.hpp"
#include "detail/path_text.hpp"
#include "float_text.hpp"
#include "loader/voice_emb.hpp"
#include "synth/basic_synth.hpp"

namespace vtts::synth {

namespace detail {

inline Error baked_in_refusal() {
  return Error::unsupported("this checkpoint has baked-in voices and supports no other voice");
}

// Where a voice embedding (1, frames, width) holds NaN or infinity, as "a
// non-finite value (NaN) at frame 2, column 7"; none when it is all finite.
// Such a voice would only turn every later sample into NaN.
inline std::optional<std::string> non_finite_at(const tensor::Tensor& embedding) {
  const std::vector<float> values = embedding.to_vec();
  const std::optional<std::size_t> at = base::first_non_finite(values);
  if (!at) return std::nullopt;
  // Splits the flat index into frame and column. For example, with width 8 and 4 frames, index 23
  // gives frame (23 / 8) % 4 = 2 and column 23 % 8 = 7. Taking the max with 1 keeps the division
  // and the modulo defined for a zero dimension. The modulo by frames folds any leading batch into
  // the frame count.
  const std::size_t width = std::max<std::size_t>(embedding.dim(-1), 1);
  const std::size_t frames = std::max<std::size_t>(embedding.rank() >= 2 ? embedding.dim(-2) : 1, 1);
  return fmt::format("a non-finite value ({}) at frame {}, column {}", float_text(values[*at]),
                     (*at / width) % frames, *at % width);
}

}  // namespace detail

template <GenerationModel M>
std::vector<std::string> BasicSynth<M>::voices() const {
  std::shared_lock lock(registry_);
  std::vector<std::string> names;
  names.reserve(voices_.size());
  for (const auto& [name, voice] : voices_) names.push_back(name);
  return names;
}

template <GenerationModel M>
std::optional<std::string> BasicSynth<M>::default_voice_locked() const {
  // Precedence is the configured default voice, then a voice named "default", then the first entry
  // in the registry's iteration order.
  if (parts_.defaults.voice) return parts_.defaults.voice;
  if (voices_.contains("default")) return std::string("default");
  if (!voices_.empty()) return voices_.begin()->first;
  return std::nullopt;
}

template <GenerationModel M>
std::optional<std::string> BasicSynth<M>::default_voice() const {
  std::shared_lock lock(registry_);
  return default_voice_locked();
}

template <GenerationModel M>
bool BasicSynth<M>::supports_voice_cloning() const {
  // Cloning needs a speaker encoder, and it is off whenever the checkpoint has baked-in voices.
  return parts_.speaker_encoder.has_value() && !has_baked_in_voices();
}

template <GenerationModel M>
uint32_t BasicSynth<M>::voice_prompt_sample_rate() const {
  // A separate speaker_mimi configuration, when present, sets the prompt rate instead of the main
  // mimi rate.
  const uint64_t rate =
      parts_.config.speaker_mimi ? parts_.config.speaker_mimi->mimi.sample_rate : parts_.config.mimi.sample_rate;
  return static_cast<uint32_t>(rate);  // the low 32 bits, as reported
}

template <GenerationModel M>
Result<typename BasicSynth<M>::VoiceRef> BasicSynth<M>::voice_for(std::optional<std::string_view> name) const {
  std::optional<std::string> fallback;
  // With no name given and no default available, the result is an empty VoiceRef rather than an
  // error.
  if (!name) {
    fallback = default_voice_locked();
    if (!fallback) return VoiceRef{};
    name = *fallback;
  }
  if (auto it = voices_.find(std::string(*name)); it != voices_.end()) {
    // The pair refers to the key and value stored in voices_ rather than copying the voice.
    return VoiceRef{std::pair<std::string_view, const Voice*>{it->first, &it->second}};
  }
  std::vector<std::string> available;
  available.reserve(voices_.size());
  for (const auto& [registered, voice] : voices_) available.push_back(registered);
  // The error carries every registered name, so the caller can report the choices.
  return std::unexpected(Error(Error::UnknownVoice{std::string(*name), std::move(available)}));
}

template <GenerationModel M>
void BasicSynth<M>::register_voice(std::string_view name, Voice voice) {
  std::optional<Voice> replaced;
  {
    std::unique_lock lock(registry_);
    // Dropping the primed state first keeps a cached state for the old voice from being reused
    // with the new one.
    forget_primed(name);
    // try_emplace leaves voice untouched when the key already exists, so it can still be moved
    // into the slot. The old value moves into replaced so that its destructor runs after the lock
    // is released.
    auto [it, inserted] = voices_.try_emplace(std::string(name), std::move(voice));
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(voice);
    }
  }
  // `replaced` (the old tensors) is released here, outside the lock.
}

template <GenerationModel M>
void BasicSynth<M>::insert_baked_in(std::string name, Voice voice) {
  std::unique_lock lock(registry_);
  // Overwrites any entry of the same name.
  voices_.insert_or_assign(std::move(name), std::move(voice));
}

template <GenerationModel M>
Result<void> BasicSynth<M>::add_voice_file(std::string_view name, const std::filesystem::path& path) {
  if (has_baked_in_voices()) return std::unexpected(detail::baked_in_refusal());
  // Model and configuration never change: the file is read without the lock.
  auto embedding = loader::load_voice_emb(path, parts_.config.embeddings_ext, Traits::speaker_proj(*parts_.model));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  auto contiguous = lift(embedding->contiguous());
  if (!contiguous) return std::unexpected(std::move(contiguous.error()));
  if (auto bad = detail::non_finite_at(*contiguous)) {
    return std::unexpected(Error::invalid_data(
        fmt::format("voice file {} has {} of its embedding", ::vtts::detail::path_display(path), *bad)));
  }
  register_voice(name, Voice{std::move(*contiguous), std::nullopt, std::nullopt});
  return {};
}

template <GenerationModel M>
Result<void> BasicSynth<M>::add_voice_from_embedding(std::string_view name, std::span<const float> data,
                                                     std::size_t rows, std::size_t cols,
                                                     std::optional<std::span<const float>> null_embedding) {
  if (has_baked_in_voices()) return std::unexpected(detail::baked_in_refusal());
  std::size_t expected = 0;
  // Without this check, a product that wraps could match a short span. For example, rows 2^63 and
  // cols 2 give 0, which an empty span would match.
  const bool overflows = __builtin_mul_overflow(rows, cols, &expected);
  if (overflows || data.size() != expected) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("embedding has {} values, expected {} x {}", data.size(), rows, cols)));
  }
  const tensor::Shape shape{1, rows, cols};
  auto embedding = lift(tensor::Tensor::from_span(data, shape));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  std::optional<tensor::Tensor> null_tensor;
  if (null_embedding) {
    // The null embedding must have exactly as many values as the main one and takes the same (1,
    // rows, cols) shape.
    if (null_embedding->size() != data.size()) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("null embedding has {} values, expected {} x {}", null_embedding->size(), rows, cols)));
    }
    auto made = lift(tensor::Tensor::from_span(*null_embedding, shape));
    if (!made) return std::unexpected(std::move(made.error()));
    null_tensor = std::move(*made);
  }
  // Both tensors are checked before anything is registered, so a failure leaves the registry
  // unchanged.
  if (auto bad = detail::non_finite_at(*embedding)) {
    return std::unexpected(Error::invalid_argument(fmt::format("embedding has {}", *bad)));
  }
  if (null_tensor) {
    if (auto bad = detail::non_finite_at(*null_tensor)) {
      return std::unexpected(Error::invalid_argument(fmt::format("null embedding has {}", *bad)));
    }
  }
  register_voice(name, Voice{std::move(*embedding), std::move(null_tensor), std::nullopt});
  return {};
}

template <GenerationModel M>
Result<void> BasicSynth<M>::set_conditions(conditioners::ConditionValues conditions) {
  const std::vector<tts_model::VoiceConfig>& baked = parts_.config.voices;
  // Every sum first: a failure leaves the synthesizer as it was.
  conditioners::ConditionValues base_values = conditions;
  if (!baked.empty()) {
    // try_emplace keeps the caller's values. The first baked-in voice only fills the names the
    // caller left out. For example, conditions {a: 1} and a first voice {a: 2, b: 3} give a base
    // of {a: 1, b: 3}.
    for (const auto& [name, value] : baked.front().conditions) base_values.try_emplace(name, value);
  }
  auto base = lift(parts_.conditioners.sum(base_values));
  if (!base) return std::unexpected(std::move(base.error()));
  std::vector<std::pair<std::string, std::optional<tensor::Tensor>>> per_voice;
  per_voice.reserve(baked.size());
  for (const tts_model::VoiceConfig& voice : baked) {
    conditioners::ConditionValues values = conditions;
    // Here a voice's own conditions override the caller's. The voice above would sum {a: 2, b: 3}.
    for (const auto& [name, value] : voice.conditions) values.insert_or_assign(name, value);
    auto sum = lift(parts_.conditioners.sum(values));
    if (!sum) return std::unexpected(std::move(sum.error()));
    per_voice.emplace_back(voice.name, std::move(*sum));
  }

  std::map<PrimedKey, Primed> stale;
  {
    std::unique_lock lock(registry_);
    for (auto& [name, sum] : per_voice) {
      // Sums for baked-in names that are not in the registry are dropped.
      if (auto it = voices_.find(name); it != voices_.end()) it->second.conditions = std::move(sum);
    }
    base_conditions_ = std::move(*base);
    // Every cached state was primed with the old sums.
    std::lock_guard cache(primed_mutex_);
    // The old cache is swapped into stale, which is destroyed only at return, after both locks are
    // released.
    stale.swap(primed_);
  }
  return {};
}

}  // namespace vtts::synth
