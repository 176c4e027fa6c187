/*
 * Loads the checkpoint's conditions and turns text values given by a caller into one summed
 * conditioning tensor. Conditioners::load walks config.conditioners in list order, checks each
 * name against a present fuser's sum, and builds each condition with load_condition. A condition
 * is either a lookup over a fixed value list backed by a LUTConditioner, or a continuous one with
 * an optional output projection. Conditioners::sum checks the given keys, takes each condition's
 * value from the map or from kDefaultValues, and embeds it with embed. It then adds the results in
 * list order, and load_summed_conditions chains load and sum.
 */
#include "conditioners/conditioners.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "detail/quote.hpp"
#include "tensor/ops.hpp"

namespace vtts::conditioners {

using detail::debug_quoted;
using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {

// Values used for a condition the caller gives none for, by name alone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kDefaultValues{{
    {"num_speakers", "1"},
    {"padding_bonus", "0.0"},
    {"duration_delta", "0.0"},
}};

// A linear scan of kDefaultValues. Names not in the table give nullopt, so sum then requires the
// caller to give a value.
std::optional<std::string_view> default_value(std::string_view name) {
  for (const auto& [n, v] : kDefaultValues) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The whole text as a decimal 32-bit float ("1e3", "-2.5", "+.5", "inf",
// "NaN"); nullopt for anything else, a blank included.
std::optional<float> parse_f32(std::string_view s) {
  std::string_view body = s;
  // std::from_chars accepts a leading '-' but not a '+', so one '+' is stripped here. A sign left
  // after it, as in "+-1" or "++1", is refused.
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.starts_with('-') || body.starts_with('+')) return std::nullopt;
  }
  // Covers "" and a lone "+", which from_chars would otherwise report as invalid.
  if (body.empty()) return std::nullopt;
  const char* end = body.data() + body.size();
  float f = 0.0f;
  auto [p, ec] = std::from_chars(body.data(), end, f, std::chars_format::general);
  // Any unconsumed text is refused, such as "1x". " 1" is refused too, because from_chars fails at
  // a leading space and leaves p at the start.
  if (p != end) return std::nullopt;
  if (ec == std::errc()) return f;
  // Only an out-of-range result goes on; other errors, such as invalid_argument, give nullopt.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Beyond the float range: infinity or zero, as the nearest float is.
  double d = 0.0;
  // Retried as a double: "1e39" is past the float range but fits a double, so it is returned
  // converted from that double.
  auto [pd, ecd] = std::from_chars(body.data(), end, d, std::chars_format::general);
  if (pd == end && ecd == std::errc()) return static_cast<float>(d);
  // Reached when even a double overflows or underflows, as with "1e400". The sign comes from a
  // leading '-', and an "e-" or "E-" exponent is taken as underflow to zero.
  const bool negative = body.starts_with('-');
  const bool tiny = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
  const float magnitude = tiny ? 0.0f : INFINITY;
  return negative ? -magnitude : magnitude;
}

// Formats values as ["a", "b"] for the error when a lookup value is not listed.
std::string quoted_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(values[i]);
  }
  return out + "]";
}

Result<Condition> load_condition(const tensor::WeightPath& weights, const ConditionerConfig& config,
                                 uint64_t d_model) {
  if (const auto* lut = std::get_if<ConditionerConfig::Lut>(&config.value)) {
    // Only "noop" is accepted. The table is loaded with a null tokenizer, so a value maps to a
    // token id by its position in possible_values and not by tokenizing.
    if (lut->lut.tokenizer != "noop") {
      return tensor::fail(fmt::format("unsupported tokenizer {} for a lut conditioner", debug_quoted(lut->lut.tokenizer)));
    }
    if (!lut->lut.possible_values) return tensor::fail("a lut conditioner without possible_values is not supported");
    TENSOR_TRY(LUTConditioner table, LUTConditioner::load(weights, lut->lut.n_bins, nullptr, lut->lut.dim, d_model));
    return Condition{LutCondition{*lut->lut.possible_values, std::move(table)}};
  }
  // Condition has two alternatives, so a config that is not Lut is Continuous here.
  const auto& cont = std::get<ConditionerConfig::Continuous>(config.value).continuous;
  // Read only so that a padding of the wrong shape fails the load. The tensor is then dropped.
  if (weights.contains("learnt_padding")) {
    // Checked like every tensor of the checkpoint, but a continuous condition never pads.
    TENSOR_TRY(Tensor padding, weights.get("learnt_padding", Shape{1, 1, d_model}));
  }
  ContinuousCondition c{std::nullopt, cont.dim, cont.scale_factor, cont.max_period};
  // When present, the projection must be (d_model, dim). It maps the dim-wide sinusoid to the
  // model width.
  if (weights.contains("output_proj.weight")) {
    TENSOR_TRY(Tensor w, weights.get("output_proj.weight", Shape{d_model, cont.dim}));
    c.output_proj = std::move(w);
  } else if (cont.dim != d_model) {
    return tensor::fail(fmt::format("conditioner of dim {} has no output_proj to {}", cont.dim, d_model));
  }
  return Condition{std::move(c)};
}

// `name` is used only in the non-finite error message.
Result<Tensor> embed(const std::string& name, const Condition& condition, std::string_view value) {
  if (const auto* lut = std::get_if<LutCondition>(&condition)) {
    const auto& values = lut->possible_values;
    const auto it = std::find(values.begin(), values.end(), value);
    if (it == values.end()) {
      return tensor::fail(fmt::format("{} is not one of the conditioner's values {}", debug_quoted(value),
                                      quoted_list(values)));
    }
    // The id is the value's position in the list, so "3" in ["1", "2", "3"] gives id 2. With
    // duplicate entries, find returns the first.
    const uint64_t index = static_cast<uint64_t>(it - values.begin());
    if (index > UINT32_MAX) return tensor::fail(fmt::format("value index {} is past 32-bit token ids", index));
    const std::array<uint32_t, 1> id{static_cast<uint32_t>(index)};
    // A single id gives a (1, 1, width) embedding, one row of the table.
    return lut->conditioner.embed_tokens(id);
  }
  const auto& cont = std::get<ContinuousCondition>(condition);
  const std::optional<float> x = parse_f32(value);
  if (!x) return tensor::fail(fmt::format("{} is not a number", debug_quoted(value)));
  // The value is scaled before embedding: "4" with scale_factor 0.5 embeds as 2.0.
  TENSOR_TRY(std::vector<float> e, sin_embedding(cont.dim, *x * cont.scale_factor, cont.max_period));
  // inf, NaN or a product out of range would turn every frame, and so the audio, into NaN.
  if (!std::all_of(e.begin(), e.end(), [](float v) { return std::isfinite(v); })) {
    return tensor::fail(fmt::format("the value {} of conditioner {} gives a non-finite embedding; give a finite number",
                                    debug_quoted(value), debug_quoted(name)));
  }
  const uint64_t dim = e.size();
  // Reshaped to (1, 1, dim) so that it can be added to the lookup embeddings or projected.
  TENSOR_TRY(Tensor t, Tensor::from_vec(std::move(e), Shape{1, 1, dim}));
  if (!cont.output_proj) return t;
  // linear with the (d_model, dim) weight gives (1, 1, d_model).
  return tensor::linear(t, *cont.output_proj);
}

}  // namespace

Result<Conditioners> Conditioners::load(const tensor::WeightPath& weights, const tts_model::TTSConfig& config) {
  const uint64_t d_model = config.flow_lm.d_model;
  Conditioners out;
  for (const ConditionerConfig& c : config.conditioners) {
    const std::string& name = c.name();
    // With no fuser, every name is accepted. With a fuser, each name must appear in its sum, so an
    // empty sum refuses every condition.
    if (config.fuser && std::find(config.fuser->sum.begin(), config.fuser->sum.end(), name) == config.fuser->sum.end()) {
      return tensor::fail(
          fmt::format("conditioner {} is not in the fuser's sum, the only fusion supported", debug_quoted(name)));
    }
    // Each condition's tensors are read under the prefix of its own name, as in
    // "num_speakers.embed.weight".
    TENSOR_TRY(Condition condition, load_condition(weights.pp(name), c, d_model));
    // Repeated names are kept as separate entries. In sum, they all take the one value given for
    // that name.
    out.conditions_.emplace_back(name, std::move(condition));
  }
  return out;
}

Result<std::optional<Tensor>> Conditioners::sum(const ConditionValues& values) const {
  // Unknown keys are checked first, so a misspelt name fails even when every condition could fall
  // back to a default.
  for (const auto& [key, value] : values) {
    const bool known = std::any_of(conditions_.begin(), conditions_.end(), [&](const auto& c) { return c.first == key; });
    if (!known) return tensor::fail(fmt::format("no conditioner named {} in this checkpoint", debug_quoted(key)));
  }
  // With no conditions, any key fails above, so this path is reached only with an empty map.
  if (conditions_.empty()) return std::optional<Tensor>{};
  std::optional<Tensor> total;
  for (const auto& [name, condition] : conditions_) {
    std::string_view value;
    if (const auto it = values.find(name); it != values.end()) {
      value = it->second;
    } else if (const auto d = default_value(name)) {
      value = *d;
    } else {
      return tensor::fail(
          fmt::format("conditioner {} has no default, a value has to be given for it", debug_quoted(name)));
    }
    TENSOR_TRY(Tensor e, embed(name, condition, value));
    // The first embedding seeds the total and later ones are added to it. Every embedding is (1,
    // 1, d_model), so add needs no broadcasting.
    if (total) {
      TENSOR_TRY(total, total->add(e));
    } else {
      total = std::move(e);
    }
  }
  return total;
}

Result<std::optional<Tensor>> load_summed_conditions(const tensor::WeightPath& weights,
                                                     const tts_model::TTSConfig& config,
                                                     const ConditionValues& values) {
  TENSOR_TRY(Conditioners conditioners, Conditioners::load(weights, config));
  return conditioners.sum(values);
}

Result<std::vector<float>> sin_embedding(uint64_t dim, float x, float max_period) {
  // dim 2 would make c zero below and divide the exponent by zero. Odd dims cannot split into
  // equal cosine and sine halves.
  if (dim % 2 != 0 || dim < 4) {
    return tensor::fail(fmt::format("a sinusoidal embedding needs an even dim of at least 4, got {}", dim));
  }
  const uint64_t half = dim / 2;
  // The exponent i / c runs from 0 to 1. So a_0 = x and a_{half-1} = x / max_period.
  const auto c = static_cast<float>(half - 1);
  std::vector<float> out;
  try {
    // resize can throw for a huge dim, which becomes an error result instead.
    out.resize(dim);
  } catch (const std::bad_alloc&) {
    return tensor::fail(fmt::format("a sinusoidal embedding of dim {} does not fit in memory", dim));
  }
  for (uint64_t i = 0; i < half; ++i) {
    // With dim 4, x 2, and max_period 100: half is 2 and c is 1, so a_0 = 2 and a_1 = 2 / 100 =
    // 0.02.
    const float a = x / std::pow(max_period, static_cast<float>(i) / c);
    out[i] = std::cos(a);
    out[half + i] = std::sin(a);
  }
  return out;
}

}  // namespace vtts::conditioners
