#pragma once
// What a synthesizer is built as: the weight type of its model (Quant) and the
// compute device (DeviceKind). The CPU is the only back end; the accelerators
// are named so that asking for one gets a clear refusal.
#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "weight_type.hpp"

namespace vtts::synth {

class DeviceKind;

// The weight type of the model's backbone projections. The values and their
// order are those of weight_type::WeightType.
class Quant {
 public:
  enum Value : uint8_t { F32, Q8_0, Q8_1, Q8K, Q6K, Q5_0, Q5_1, Q5K, Q4_0, Q4_1, Q4K };
  static constexpr std::size_t count = 11;

  constexpr Quant(Value v) noexcept : value_(v) {}  // NOLINT: implicit by design, Quant::Q8_0 reads well
  constexpr explicit Quant(weight_type::WeightType w) noexcept : value_(static_cast<Value>(w)) {}
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: allows switch (quant)
  constexpr weight_type::WeightType weight_type() const noexcept {
    return static_cast<weight_type::WeightType>(value_);
  }

  // The canonical name: "f32", "q8_0", ... "q4k".
  constexpr std::string_view to_string() const noexcept { return weight_type::to_string(weight_type()); }

  // Trims white space and lower-cases, then takes a canonical name or one of
  // the aliases "none" (f32), "q8", "q5", "q4" (the _0 types).
  [[nodiscard]] static Result<Quant> from_str(std::string_view text);

  // Whether a model of this weight type can run on `device`: every
  // quantised type needs the CPU, and no accelerator is built in.
  [[nodiscard]] static Result<void> check_device(Quant quant, DeviceKind device);

 private:
  Value value_;
};

// The compute device. Auto is the CPU.
class DeviceKind {
 public:
  enum Value : uint8_t { Auto, Cpu, Cuda, Vulkan, Metal };

  constexpr DeviceKind(Value v) noexcept : value_(v) {}  // NOLINT: implicit by design
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: allows switch (device)

  // "Auto", "Cpu", "Cuda", "Vulkan", "Metal".
  std::string_view debug_string() const noexcept;

  // Trims white space and lower-cases, then takes "auto", "cpu", "cuda", "vulkan" or "metal".
  [[nodiscard]] static Result<DeviceKind> from_str(std::string_view text);

 private:
  Value value_;
};

// An accelerator of this build: its name and whether its back end is compiled in.
struct DeviceEntry {
  std::string_view name;
  DeviceKind kind;
  bool is_available;
};

// In the order messages list them; none is built in here.
inline constexpr DeviceEntry accelerator_devices[] = {
    {"cuda", DeviceKind::Cuda, false},
    {"vulkan", DeviceKind::Vulkan, false},
    {"metal", DeviceKind::Metal, false},
};

}  // namespace vtts::synth
