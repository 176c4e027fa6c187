#pragma once
// Tensors that live on the host rather than inside a compiled graph: one
// safetensors file checked by the tensor library's safetensors reader, every
// tensor converted to 32-bit floats at open and kept by name. Only F16, BF16
// and F32 tensors are accepted; one tensor of any other element type fails the
// whole file.
//
// Failures are plain message texts; callers prefix or wrap them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vtts_coreml {

// A tensor's shape (outermost first, empty for a scalar) and values in the
// file's element order; views stay valid while the Weights lives.
struct TensorView {
  std::span<const std::uint64_t> shape;
  std::span<const float> values;
};

class Weights {
 public:
  // Reads the file whole, checks it as safetensors and converts every tensor.
  // Messages: "{path}: {system error}", "safetensors: {reader's text}" for a
  // malformed file (the first failed check, e.g. "safetensors: header too
  // small"), "{tensor}: unsupported dtype {dtype}". Nothing survives a failure.
  [[nodiscard]] static std::expected<Weights, std::string> open(const std::filesystem::path& path);

  // The tensors of a file already in memory (the same checks and messages,
  // without the read).
  [[nodiscard]] static std::expected<Weights, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  // Exact, case-sensitive lookup; "missing tensor {name}" when absent.
  [[nodiscard]] std::expected<TensorView, std::string> get(std::string_view name) const;
  [[nodiscard]] std::expected<std::span<const float>, std::string> data(std::string_view name) const;

  [[nodiscard]] std::size_t size() const noexcept { return tensors_.size(); }

 private:
  struct Entry {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tensors_;
};

}  // namespace vtts_coreml
