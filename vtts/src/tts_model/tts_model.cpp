/*
 * Loads the speech model from a checkpoint and reports how far a state is filled. load checks the
 * config limits first, then load_checked reads the flow model, the codec decoder, the speaker
 * projection and each configured prefix sink, returning the first failure. The remaining config
 * values are then copied onto the model. filled_positions takes the count from a state's first
 * backbone layer, whatever that layer's type.
 */
#include "tts_model/tts_model.hpp"

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "detail/quote.hpp"
#include "loader/speaker_proj.hpp"
#include "tensor/detail/guard.hpp"
#include "tts_model/limits.hpp"

namespace vtts::tts_model {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {

// Where each supported sink's tensors sit, by its key in prefix_sinks.
struct SinkPlace {
  std::string_view key;
  std::string_view path;
  // A member pointer, so one loop can store a loaded sink into whichever optional field its key
  // names.
  std::optional<PrefixSink> TTSModel::*field;
};

Result<PrefixSink> load_sink(const tensor::WeightPath& weights, std::string_view path, const PrefixSinkConfig& config,
                             uint64_t d_model) {
  // Both tensors are requested with shape (1, 1, d_model), where d_model is the flow model's width
  // passed in.
  const Shape shape{1, 1, d_model};
  TENSOR_TRY(Tensor sink, weights.get(fmt::format("{}.sink", path), shape));
  std::optional<Tensor> dropped;
  // The dropped form is read only when the sink config asks for it. Otherwise it stays empty, and
  // prompts use the plain sink in its place.
  if (config.dropped_token) {
    TENSOR_TRY(dropped, weights.get(fmt::format("{}.sink_dropped", path), shape));
  }
  return PrefixSink{std::move(sink), std::move(dropped)};
}

}  // namespace

uint64_t filled_positions(const TTSState& state) noexcept {
  // A state without layers has written nothing.
  if (state.transformer.layers.empty()) return 0;
  return std::visit(
      [](const auto& layer) -> uint64_t {
        // Layer kinds differ: one with filled() reports that count, and any other reports its
        // pos().
        if constexpr (requires { layer.filled(); }) {
          return layer.filled();
        } else {
          return layer.pos();
        }
      },
      state.transformer.layers.front());
}

Result<TTSModel> TTSModel::load(const tensor::WeightPath& weights, std::unique_ptr<Tokenizer> tokenizer,
                                const TTSConfig& config, const conditioners::ConditionValues& condition_values,
                                weight_type::WeightType weight_type) {
  // Limits first: a container is sized from the config before its tensors are read.
  TENSOR_CHECK(check_limits(config));
  return tensor::detail::guarded("loading the model", [&]() -> Result<TTSModel> {
    return load_checked(weights, std::move(tokenizer), config, condition_values, weight_type);
  });
}

Result<TTSModel> TTSModel::load_checked(const tensor::WeightPath& weights, std::unique_ptr<Tokenizer> tokenizer,
                                        const TTSConfig& config, const conditioners::ConditionValues& condition_values,
                                        weight_type::WeightType weight_type) {
  // The tokenizer is moved into the flow model here; a failure at any stage returns before the
  // later parts are read.
  TENSOR_TRY(auto flow, flow_lm::FlowLM::load(weights.pp("flow_lm"), std::move(tokenizer), config, condition_values,
                                              weight_type));
  TENSOR_TRY(auto decoder, mimi::MimiDecoder::load(weights.pp("mimi"), TTSConfig::mimi_with_gelu(config, config.mimi)));
  TTSModel model(std::move(flow), std::move(decoder));

  // The loader's own error type is converted so that load returns a single error type.
  auto proj = loader::load_speaker_proj(weights, config);
  if (!proj) return std::unexpected(proj.error().into_tensor_error());
  model.speaker_proj_ = std::move(*proj);

  static constexpr SinkPlace places[] = {
      {"speaker_wavs", "flow_lm.condition_provider.conditioners.speaker_wavs", &TTSModel::speaker_wavs_sink_},
      {"transcript_in_segment", "flow_lm.conditioner", &TTSModel::transcript_in_segment_sink_},
  };
  // Each configured key must match one of the two places. An unknown key fails with its quoted
  // name before any later sink is read.
  for (const auto& [key, sink_config] : config.prefix_sinks) {  // ascending byte order of the keys
    const SinkPlace* place = nullptr;
    for (const SinkPlace& p : places) {
      // The keys in places are distinct, so at most one entry matches.
      if (p.key == key) place = &p;
    }
    if (!place) return tensor::fail(fmt::format("unsupported prefix sink {}", detail::debug_quoted(key)));
    TENSOR_TRY(auto sink, load_sink(weights, place->path, sink_config, config.flow_lm.d_model));
    model.*(place->field) = std::move(sink);
  }
  // Checked after the sinks load, so a missing sink tensor is reported ahead of this rule.
  if (!config.prefix_sinks.empty() && !config.cfg_null_audio_empty)
    return tensor::fail("a checkpoint with prefix_sinks needs cfg_null_audio_empty: true");

  model.lsd_decode_steps_ = config.lsd_decode_steps;
  model.eos_threshold_ = config.eos_threshold;
  model.cfg_null_text_empty_ = config.cfg_null_text_empty;
  // The decoder's rate is narrowed to 32 bits and clamped rather than wrapped if it were larger.
  model.sample_rate_ = base::saturating_cast<uint32_t>(model.mimi_.sample_rate());
  return model;
}

Result<TTSState> TTSModel::init_flow_lm_state(uint64_t batch, uint64_t budget) const {
  // The flow model builds the state; any failure is reported under the label "making a model
  // state".
  return tensor::detail::guarded("making a model state", [&] { return flow_lm_.init_state(batch, budget); });
}

}  // namespace vtts::tts_model
