/*
 * Defines the two concrete parts of the synthesizer interface: loading a voice list through
 * add_voice_file, and Synth's debug text, assembled from SynthApi's reporting calls.
 */
#include "synth/synth.hpp"

#include <fmt/format.h>

#include "detail/quote.hpp"
#include "loader/voice_list.hpp"

namespace vtts::synth {

Result<void> SynthApi::add_voice_catalog(const std::filesystem::path& path) {
  auto entries = loader::read_voice_catalog(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const loader::VoiceEntry& entry : *entries) {
    // The first failing entry returns its error; voices added before it stay registered.
    if (auto added = add_voice_file(entry.name, entry.path); !added) return added;
  }
  return {};
}

std::string Synth::debug_string(bool alternate) const {
  const std::string device = detail::debug_quoted(api_->device_name());
  const std::string weights = detail::debug_quoted(api_->quant().to_string());
  const uint32_t rate = api_->sample_rate();
  std::string voices = "[";
  for (const std::string& name : api_->voices()) {
    // The separator is added only when something follows "[", so it goes between names. For ["a",
    // "b"] this gives ["a", "b"].
    if (voices.size() > 1) voices += ", ";
    voices += detail::debug_quoted(name);
  }
  voices += "]";
  if (alternate) {
    // The doubled braces are fmt's escape for literal braces around the fields.
    return fmt::format("Synth {{\n    device: {},\n    weights: {},\n    sample_rate: {},\n    voices: {},\n}}", device,
                       weights, rate, voices);
  }
  return fmt::format("Synth {{ device: {}, weights: {}, sample_rate: {}, voices: {} }}", device, weights, rate, voices);
}

}  // namespace vtts::synth
