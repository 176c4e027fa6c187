#pragma once
// The weight file (weight.bin) of an ML program package, built in memory.
// Layout, all integers little-endian, every record 64-byte aligned:
//   header  [0, 64):      record count u32, storage version u32 (2), zeros
//   record  [R, R + 64):  0xDEADBEEF u32, data type u32, data size u64,
//                         data offset u64 (always R + 64), 40 zero bytes
//   data    [R + 64, ...) the tensor's packed bytes, then zeros to the next 64
// A constant addresses its record by R, the metadata offset, not the data.
#include <cstdint>
#include <span>
#include <vector>

namespace vtts_coreml::blob {

// Record data type codes of the weight file.
inline constexpr std::uint8_t kFloat16 = 1;
inline constexpr std::uint8_t kFloat32 = 2;

class BlobWriter {
 public:
  // The 64-byte zero header and no records.
  BlobWriter();

  // Appends one record holding `data` unchanged; returns R, the offset of the
  // record's 64-byte metadata (its data starts at R + 64).
  std::uint64_t add(std::uint8_t data_type, std::span<const std::uint8_t> data);

  // Number of records added so far.
  [[nodiscard]] std::uint32_t count() const noexcept { return count_; }

  // Pads to a multiple of 64, writes the record count and storage version into
  // the header and hands over the file image.
  [[nodiscard]] std::vector<std::uint8_t> finish() &&;

 private:
  std::vector<std::uint8_t> buffer_;
  std::uint32_t count_ = 0;
};

}  // namespace vtts_coreml::blob
