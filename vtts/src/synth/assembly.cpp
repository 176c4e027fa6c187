// SynthBuilder::build: a filled builder to a working synthesizer, or an error
// and nothing left behind.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/trace.hpp"
#include "detail/path_text.hpp"
#include "detail/quote.hpp"
#include "loader/config_voices.hpp"
#include "loader/weights.hpp"
#include "synth/builder.hpp"
#include "synth/synth_of.hpp"
#include "synth/synth_voices.hpp"
#include "synth/voice_cloning.hpp"
#include "tts_model/mimi_enc.hpp"

namespace vtts::synth {

namespace {

constexpr std::string_view conditioners_prefix = "flow_lm.condition_provider.conditioners";

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so the caller reports it as NotFound.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Only the language check can merely warn; the device and weight-type check runs before any file
// is touched.
Result<Synth> SynthBuilder::build(SynthBuilder builder) {
  if (auto warning = builder.normalize.language_warning(builder.config.languages)) {
    base::trace::event(base::trace::Level::Warn, "vtts::synth", *warning);
  }
  // Auto resolves to Cpu, so check_device always sees a concrete device.
  const DeviceKind device = builder.device == DeviceKind::Auto ? DeviceKind(DeviceKind::Cpu) : builder.device;
  if (auto ok = Quant::check_device(builder.quant, device); !ok) return std::unexpected(std::move(ok.error()));
  return build_cpu(std::move(builder));
}

Result<Synth> SynthBuilder::build_cpu(SynthBuilder builder) {
  if (!is_file(builder.weights)) {
    return std::unexpected(
        Error::not_found(fmt::format("weights file not found: {}", ::vtts::detail::path_display(builder.weights))));
  }
  tts_model::TTSConfig config = builder.config;
  auto tokenizer = builder.take_tokenizer();
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto store = loader::load_weights(builder.weights);
  if (!store) return std::unexpected(std::move(store.error()));
  const tensor::WeightPath root = store->root();

  // The model is loaded with the first baked-in voice's values under the
  // caller's; set_conditions below gets the caller's alone.
  conditioners::ConditionValues merged = builder.conditions;
  // try_emplace keeps the caller's value wherever both hold a name: caller {a: "x"} and first
  // voice {a: "y", b: "z"} give {a: "x", b: "z"}.
  if (!config.voices.empty()) {
    for (const auto& [name, value] : config.voices.front().conditions) merged.try_emplace(name, value);
  }
  auto model = lift(tts_model::TTSModel::load(root, std::move(*tokenizer), config, merged, builder.quant.weight_type()));
  if (!model) return std::unexpected(std::move(model.error()));
  if (builder.eos_threshold) model->set_eos_threshold(*builder.eos_threshold);

  // Whether the weights hold this tensor decides if a speaker encoder, and so voice cloning, is
  // built; the prefix comes from speaker_mimi when the config has one, else "mimi".
  const std::string probe = fmt::format(
      "{}.encoder.model.0.conv.weight", config.speaker_mimi ? std::string_view(config.speaker_mimi->prefix) : "mimi");
  std::optional<tts_model::MimiEnc> speaker_encoder;
  if (store->contains(probe)) {
    // Only cloning reads the prompt bounds; refused here rather than at the
    // first recording, which would be cut below the minimum it passed.
    if (auto bounds = check_prompt_durations(config); !bounds) return std::unexpected(std::move(bounds.error()));
    // Checked in full now; its weights are packed by the first cloning.
    auto encoder = lift(tts_model::MimiEnc::load(root, config));
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    speaker_encoder = std::move(*encoder);
  }

  // Needs the loaded model, whose speaker_proj the baked-in voices are loaded with.
  auto baked = loader::load_config_voices(root, config, model->speaker_proj());
  if (!baked) return std::unexpected(std::move(baked.error()));
  auto conditioners = lift(conditioners::Conditioners::load(root.pp(conditioners_prefix), config));
  if (!conditioners) return std::unexpected(std::move(conditioners.error()));
  // Must follow every load above: any tensor still unread, unless is_unused_by_tts_model accepts
  // it, fails the build.
  if (auto used = lift(store->check_all_used(loader::is_unused_by_tts_model)); !used) {
    return std::unexpected(std::move(used.error()));
  }

  Defaults defaults{
      .voice = builder.voice,
      .modules = builder.post_chain,
      .seed = builder.seed,
      .max_tokens = builder.max_tokens,
      .temperature = builder.temperature,
      .cfg_coef = builder.cfg_coef,
  };
  // The model becomes a shared pointer to const, so sessions can share it; inline_decode false
  // selects the backbone and decoder thread pair.
  auto synth = std::make_unique<SynthOf>(SynthParts<tts_model::TTSModel>{
      .model = std::make_shared<const tts_model::TTSModel>(std::move(*model)),
      .speaker_encoder = std::move(speaker_encoder),
      .config = std::move(config),
      .defaults = std::move(defaults),
      .conditioners = std::move(*conditioners),
      .normalize = builder.normalize,
      .inline_decode = false,
      .quant = builder.quant,
  });

  // Each baked-in embedding is made contiguous and refused if any value is not finite; the first
  // bad one fails the whole build.
  for (auto& [name, embedding] : *baked) {
    auto contiguous = lift(embedding.contiguous());
    if (!contiguous) return std::unexpected(std::move(contiguous.error()));
    if (auto bad = detail::non_finite_at(*contiguous)) {
      return std::unexpected(Error::invalid_data(fmt::format("baked-in voice {} has {} of its embedding",
                                                             ::vtts::detail::debug_quoted(name), *bad)));
    }
    synth->insert_baked_in(std::move(name), Voice{std::move(*contiguous), std::nullopt, std::nullopt});
  }
  // Runs after the baked-in voices are in, and with the caller's conditions only, not the merged
  // ones the model was loaded with.
  if (auto set = synth->set_conditions(builder.conditions); !set) return std::unexpected(std::move(set.error()));
  // Registered in the builder's order; the first failing file ends the build.
  for (const auto& [name, path] : builder.voice_files) {
    if (auto added = synth->add_voice_file(name, path); !added) return std::unexpected(std::move(added.error()));
  }
  // Checked only after every voice file is registered, so a voice file can supply the default
  // voice; binary_search needs the names from voices() in sorted order.
  if (const auto& wanted = synth->parts().defaults.voice) {
    std::vector<std::string> names = synth->voices();
    if (!std::binary_search(names.begin(), names.end(), *wanted)) {
      return std::unexpected(Error(Error::UnknownVoice{*wanted, std::move(names)}));
    }
  }
  // Every earlier return drops the unique_ptr, so a failed build leaves no synthesizer behind.
  return Synth(std::move(synth));
}

}  // namespace vtts::synth
