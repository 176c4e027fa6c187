#pragma once
// Internals of the weight store: byte sources (mapped file, open file, memory)
// and the parsers of the two formats.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tensor/result.hpp"
#include "tensor/weight_store.hpp"

namespace tensor::detail {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const noexcept = 0;
  // The whole contents when mapped or in memory, else null.
  virtual const std::byte* data() const noexcept { return nullptr; }
  // Exactly out.size() bytes at offset (checked against size()).
  virtual Result<void> read_at(uint64_t offset, std::span<std::byte> out) const = 0;
};

Result<std::shared_ptr<ByteSource>> map_file(const std::filesystem::path& path);
Result<std::shared_ptr<ByteSource>> open_file(const std::filesystem::path& path);
std::shared_ptr<ByteSource> memory_source(std::vector<std::byte> bytes);

struct ParsedFile {
  std::vector<TensorEntry> entries;  // stored names, file order
  std::map<std::string, std::string> metadata;
  std::map<std::string, GgufValue> gguf;
};

// The store's reading of a safetensors file: the reader's checks (worded
// "invalid safetensors file: ..."), then types and shapes the library holds.
Result<ParsedFile> parse_safetensors(const ByteSource& src);
Result<ParsedFile> parse_gguf(const ByteSource& src);

}  // namespace tensor::detail
