#pragma once
// The safetensors reader: checks a whole file (the 8-byte header length, the
// JSON header, the data area it describes) and lists its tensors as the
// format names them, element types the tensor library cannot compute with
// included. A failure is a kind plus its details; each caller words it (the
// weight store, the graph engine's host weights).
//
//   auto header = read_safetensors(bytes);
//   if (!header) switch (header.error().fault) { ... }
//   for (const SafetensorsTensor& t : header->tensors)
//     auto data = bytes.subspan(header->data_start + t.begin, t.end - t.begin);
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tensor {

// Largest header accepted (the reference limit).
inline constexpr uint64_t kSafetensorsHeaderMax = 100'000'000;

// What failed, in the order the checks are made: the first violation wins.
enum class SafetensorsFault : uint8_t {
  HeaderTooSmall,  // the file is shorter than the 8-byte header length
  HeaderTooLarge,  // the header length is above kSafetensorsHeaderMax
  HeaderPastEnd,   // 8 + header length is beyond the end of the file
  InvalidUtf8,     // the header is not UTF-8 (description: the decoder's)
  InvalidJson,     // the header is not a JSON object of the format (description: what is wrong)
  // Tensor by tensor in order of their offsets:
  InvalidOffset,   // it does not begin where the previous one ended (the first at 0), or ends before it begins
  SizeOverflow,    // element count x element size overflows 64 bits (never for a zero dimension)
  SubByteSize,     // its size in bits is not a multiple of 8 (4- and 6-bit types)
  SizeMismatch,    // its byte length differs from element count x element size
  // Then:
  NotCovered,      // the last tensor does not end exactly at the end of the file
};

// One tensor as the header gives it.
struct SafetensorsTensor {
  std::string name;
  std::string dtype;             // the format's name: "F32", "BF16", "C64", "F4", ...
  std::vector<uint64_t> shape;   // outermost first; empty for a scalar
  uint64_t begin = 0, end = 0;   // data_offsets, relative to the data area
};

// Of an InvalidJson fault, the two a caller may word itself; the rest are
// told by the description alone.
enum class SafetensorsJsonFault : uint8_t {
  Other,
  NotAnObject,   // the header is valid JSON of another type (json_found: "array", "string", ...)
  MissingField,  // a tensor lacks a member (json_tensor, json_field: "dtype", "shape" or "data_offsets")
};

struct SafetensorsError {
  SafetensorsFault fault;
  std::string description;                  // InvalidUtf8, InvalidJson
  SafetensorsJsonFault json_fault = SafetensorsJsonFault::Other;
  std::string json_found, json_tensor, json_field;
  std::optional<SafetensorsTensor> tensor;  // the tensor at fault; NotCovered: the last one (none when empty)
  uint64_t file_size = 0;
  uint64_t header_size = 0;                 // the header length, once read
  uint64_t expected_begin = 0;              // InvalidOffset: where the previous tensor ended
};

struct SafetensorsHeader {
  std::vector<SafetensorsTensor> tensors;  // file order
  std::map<std::string, std::string> metadata;
  uint64_t data_start = 0;  // file offset of the data area (8 + header length)
};

// Bits per element of a format type name ("F4" 4, "F6_E2M3" 6, "C64" 64);
// nullopt for a name the format does not have.
[[nodiscard]] std::optional<unsigned> safetensors_dtype_bits(std::string_view name) noexcept;

// The whole file in memory (or mapped). Accepted tensors tile the data area
// exactly, so every [data_start + begin, data_start + end) lies in `file`.
[[nodiscard]] std::expected<SafetensorsHeader, SafetensorsError> read_safetensors(std::span<const std::byte> file);

}  // namespace tensor
