/*
 * Parses user text into Quant and DeviceKind values and checks that a weight type can run on a
 * device. Names are matched after trimming and lower-casing, and the weight-type table supplies
 * the canonical quantisation names.
 */
#include "synth/quant.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace vtts::synth {
namespace {

// These checks break the build if Quant's values drift from the weight-type table, since the Quant
// to WeightType conversions are plain casts.
static_assert(Quant::count == weight_type::weight_types.size());
static_assert(static_cast<uint8_t>(Quant::Q4K) == static_cast<uint8_t>(weight_type::WeightType::Q4K));
static_assert(Quant(Quant::Q8_0).to_string() == "q8_0" && Quant(Quant::Q5K).to_string() == "q5k");

struct Alias {
  std::string_view text;
  Quant quant;
};

// The canonical names come from the weight-type table; these are the extra spellings.
constexpr std::array<Alias, 4> quant_aliases = {{
    {"none", Quant::F32},
    {"q8", Quant::Q8_0},
    {"q5", Quant::Q5_0},
    {"q4", Quant::Q4_0},
}};

constexpr std::array<std::string_view, 5> device_texts = {"auto", "cpu", "cuda", "vulkan", "metal"};
constexpr std::array<std::string_view, 5> device_debug = {"Auto", "Cpu", "Cuda", "Vulkan", "Metal"};

// Lets " Q8_0 " and "q8_0" parse alike.
std::string trimmed_lower(std::string_view text) { return base::unicode::to_lower(base::unicode::trim(text)); }

}  // namespace

Result<Quant> Quant::from_str(std::string_view text) {
  const std::string key = trimmed_lower(text);
  // Canonical names are tried first, then aliases, e.g. "Q4" becomes "q4" and maps to Q4_0.
  for (const auto& info : weight_type::weight_types)
    if (key == info.name) return Quant(info.type);
  for (const Alias& alias : quant_aliases)
    if (key == alias.text) return alias.quant;
  return std::unexpected(Error::invalid_argument(fmt::format(
      "unsupported quantization '{}'; expected one of f32, q8_0, q8_1, q8k, q6k, q5_0, q5_1, q5k, q4_0, q4_1, q4k",
      text)));
}

Result<void> Quant::check_device(Quant quant, DeviceKind device) {
  // Auto counts as the CPU.
  const bool is_cpu = device == DeviceKind::Auto || device == DeviceKind::Cpu;
  // A quantised type on an accelerator is refused first, so the message names the weight type,
  // e.g. q4k with cuda.
  if (!is_cpu && quant != Quant::F32) {
    return std::unexpected(Error::unsupported(fmt::format("quantization ({}) is CPU-only, but the selected device is {}",
                                                          quant.to_string(), device.debug_string())));
  }
  // Any weight type runs on the CPU.
  if (is_cpu) return {};
  std::string_view name;
  std::string available;
  // Finds the requested device's name and lists the available ones. With no accelerator compiled
  // in, the list is just "cpu".
  for (const DeviceEntry& entry : accelerator_devices) {
    if (entry.kind == device) name = entry.name;
    if (entry.is_available) available += fmt::format("{}, ", entry.name);
  }
  available += "cpu";
  return std::unexpected(Error::unsupported(
      fmt::format("device '{}' is not available in this build; available devices: {}", name, available)));
}

// Indexed by the enum value, so device_debug must follow the order of DeviceKind::Value.
std::string_view DeviceKind::debug_string() const noexcept { return device_debug[value_]; }

Result<DeviceKind> DeviceKind::from_str(std::string_view text) {
  const std::string key = trimmed_lower(text);
  // The array index becomes the enum value, so device_texts must keep the order auto, cpu, cuda,
  // vulkan, metal.
  for (std::size_t i = 0; i < device_texts.size(); ++i)
    if (key == device_texts[i]) return DeviceKind(static_cast<Value>(i));
  return std::unexpected(
      Error::invalid_argument(fmt::format("unknown device '{}'; expected auto, cpu, cuda, vulkan or metal", text)));
}

}  // namespace vtts::synth
