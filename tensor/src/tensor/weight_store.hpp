#pragma once
// Weight store: tensors of one safetensors or GGUF file, looked up by dotted
// name under a path prefix.
//
//   auto store = WeightStore::open("model.safetensors");           // or .gguf
//   WeightPath vb = store->root().pp("flow_lm").pp("transformer");
//   auto w = vb.get("layers.0.linear1.weight", {ffn, d_model});     // checked shape
//
// Both formats are memory-mapped: aligned f32 data and the stored blocks of
// block-quantised GGUF tensors (get_raw) are used in place, never copied.
// F16 and BF16 are widened to f32; block tensors can also be decoded to f32
// through the installed block decoder. Every header, offset, size, string length and
// dimension is checked against the file; a malformed file gives an error
// naming the file and the fault, never an out-of-bounds read.
//
// The store records which tensors were read, for check_all_used().
// A WeightStore and its WeightPaths are cheap handles to one shared index and
// may be used from several threads.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/tensor.hpp"

namespace tensor {

enum class WeightFormat : uint8_t { Safetensors, Gguf };

// One tensor of the file, as indexed.
struct TensorEntry {
  std::string name;  // the indexed (possibly renamed) name
  DType dtype;
  Shape shape;            // row-major, outermost first (GGUF dims reversed)
  uint64_t offset = 0;    // absolute byte offset in the file
  uint64_t size_bytes = 0;
};

// The stored bytes of one tensor (little-endian, as in the file). For a
// block-quantised type the rows are consecutive blocks; shape is row-major.
struct RawTensor {
  DType dtype;
  Shape shape;
  std::span<const std::byte> bytes;
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
};

// A GGUF metadata value. Arrays longer than 65,536 elements are checked but
// not kept (array_count tells their length).
struct GgufValue {
  uint32_t type = 0;  // GGUF value type id (0 UINT8 ... 12 FLOAT64, 8 STRING, 9 ARRAY)
  std::variant<uint64_t, int64_t, double, bool, std::string, std::vector<GgufValue>> value;
  uint32_t array_type = 0;
  uint64_t array_count = 0;
};

// Maps a stored name to the name to index it under, or nullopt to leave it out.
using NameMap = std::function<std::optional<std::string>(std::string_view)>;

// Decodes block-quantised bytes into f32 (n = out.size() elements). Installed by
// the block-type table; until one is installed such tensors cannot be read as f32.
using BlockDecoder = Result<void> (*)(DType dtype, std::span<const std::byte> blocks, std::span<float> out);
void set_block_decoder(BlockDecoder decoder) noexcept;

class WeightPath;

class WeightStore {
 public:
  // GGUF when the file starts with "GGUF" or is named *.gguf, else safetensors.
  static Result<WeightStore> open(const std::filesystem::path& path, const NameMap& map = {});
  static Result<WeightStore> open_safetensors(const std::filesystem::path& path, const NameMap& map = {});
  static Result<WeightStore> open_gguf(const std::filesystem::path& path, const NameMap& map = {});
  // From bytes in memory (copied), for tests and fuzzing.
  static Result<WeightStore> from_bytes(std::span<const std::byte> bytes, WeightFormat format,
                                        const NameMap& map = {});

  WeightFormat format() const noexcept;
  const std::filesystem::path& path() const noexcept;
  WeightPath root() const;

  // Indexed names, sorted.
  std::vector<std::string> names() const;
  const TensorEntry* find(std::string_view full_name) const noexcept;
  bool contains(std::string_view full_name) const noexcept { return find(full_name) != nullptr; }

  // Reads a tensor as f32 (marks it read). "tensor '{}' not found" when absent;
  // with a shape, "shape mismatch for tensor '{}': expected {}, found {}".
  Result<Tensor> get(std::string_view full_name) const;
  Result<Tensor> get(std::string_view full_name, const Shape& shape) const;
  // The stored bytes (marks it read).
  Result<RawTensor> get_raw(std::string_view full_name) const;

  // Names never read, sorted; excused names left out.
  std::vector<std::string> unused(const std::function<bool(std::string_view)>& excused = {}) const;
  // Fails with "{} unused tensors {}" (count, then ["a", "b"]) when any is left.
  Result<void> check_all_used(const std::function<bool(std::string_view)>& excused = {}) const;

  // safetensors "__metadata__" (string to string); empty for GGUF.
  const std::map<std::string, std::string>& metadata() const noexcept;
  // GGUF key/value metadata; empty for safetensors.
  const std::map<std::string, GgufValue>& gguf_metadata() const noexcept;

  struct Impl;

 private:
  explicit WeightStore(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class WeightPath;
};

// A dotted name prefix into a store: pp("layers").pp("0") names "layers.0.x".
class WeightPath {
 public:
  WeightPath pp(std::string_view segment) const;
  const std::string& prefix() const noexcept { return prefix_; }
  // prefix + "." + leaf (leaf alone at the root).
  std::string full_name(std::string_view leaf) const;

  bool contains(std::string_view leaf) const noexcept;
  // Names under this prefix, relative to it ("layers.0.w" under "flow_lm"), sorted.
  std::vector<std::string> names() const;
  const TensorEntry* entry(std::string_view leaf) const noexcept;
  Result<Tensor> get(std::string_view leaf, const Shape& shape) const;
  Result<Tensor> get_unchecked(std::string_view leaf) const;
  Result<RawTensor> get_raw(std::string_view leaf) const;
  const WeightStore& store() const noexcept { return store_; }

 private:
  friend class WeightStore;
  WeightPath(WeightStore store, std::string prefix) : store_(std::move(store)), prefix_(std::move(prefix)) {}
  WeightStore store_;
  std::string prefix_;
};

}  // namespace tensor
