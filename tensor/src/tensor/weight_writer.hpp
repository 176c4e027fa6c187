#pragma once
// Writers of safetensors and GGUF files (tests, checkpoint generation).
//
//   SafetensorsWriter w;
//   w.add("emb", tensor);                 // f32
//   w.set_metadata("format", "pt");
//   auto ok = w.write("voice.safetensors");
//
//   GgufWriter g;
//   g.add_metadata("general.architecture", GgufWriter::string("velmur"));
//   g.add("norm.weight", tensor);                                   // f32
//   g.add_raw("attn.weight", DType::Q8_0, Shape{out, in}, blocks);  // stored blocks
//   auto ok = g.write("model.gguf");
//
// Tensors are written in the order added. Names must be unique; raw data must
// have the size its dtype and shape need.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace tensor {

class SafetensorsWriter {
 public:
  // f32 values (any layout).
  Result<void> add(std::string name, const Tensor& t);
  // Stored bytes of a plain dtype (F16, BF16, I64 ...), little-endian.
  Result<void> add_raw(std::string name, DType dtype, const Shape& shape, std::vector<std::byte> bytes);
  void set_metadata(std::string key, std::string value);

  Result<std::vector<std::byte>> to_bytes() const;
  Result<void> write(const std::filesystem::path& path) const;

 private:
  struct Item {
    std::string name;
    DType dtype;
    Shape shape;
    std::vector<std::byte> bytes;
  };
  std::vector<Item> items_;
  std::map<std::string, std::string> metadata_;
};

class GgufWriter {
 public:
  static GgufValue string(std::string s);
  static GgufValue u32(uint32_t v);
  static GgufValue u64(uint64_t v);
  static GgufValue i64(int64_t v);
  static GgufValue f32(float v);
  static GgufValue f64(double v);
  static GgufValue boolean(bool v);
  // An array of scalars of one type (the elements' type).
  static GgufValue array(std::vector<GgufValue> items);

  // Alignment of the data section (power of two); writes "general.alignment" when not 32.
  Result<void> set_alignment(uint32_t alignment);
  void add_metadata(std::string key, GgufValue value);
  Result<void> add(std::string name, const Tensor& t);  // stored as F32
  // Stored bytes of any dtype GGUF can hold, e.g. block-quantised rows.
  Result<void> add_raw(std::string name, DType dtype, const Shape& shape, std::vector<std::byte> bytes);

  Result<std::vector<std::byte>> to_bytes() const;
  Result<void> write(const std::filesystem::path& path) const;

 private:
  struct Item {
    std::string name;
    DType dtype;
    Shape shape;
    std::vector<std::byte> bytes;
  };
  uint32_t alignment_ = 32;
  std::vector<std::pair<std::string, GgufValue>> metadata_;
  std::vector<Item> items_;
};

}  // namespace tensor
