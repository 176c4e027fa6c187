/*
 * Checks BlobWriter against byte images assembled by hand. Each case adds its records, compares
 * every returned offset and the record count, then compares the finished image byte for byte.
 */
#include "blob/blob_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vtts_coreml::blob {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hex text; spaces are ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  std::uint8_t acc = 0;
  for (char ch : text) {
    if (ch == ' ') continue;
    // Digits give 0-9; OR-ing 0x20 lowercases a letter, so A-F and a-f both give 10-15.
    const int v = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    acc = static_cast<std::uint8_t>(acc << 4 | v);
    // A byte is emitted after every second digit, so a trailing odd digit never reaches the
    // output.
    if (++nibbles % 2 == 0) out.push_back(acc);
  }
  return out;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Golden images written out by hand from the file layout: header (count,
// version 2), 64-byte record metadata (sentinel EF BE AD DE, type, size,
// data offset), data, zero fill to the next multiple of 64.
TEST(BlobWriter, WritesGoldenFileImages) {
  struct Record {
    std::uint8_t type;
    Bytes data;
    std::uint64_t want_offset;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    Bytes want;
  };
  const Bytes f16_three = hex("00 3c 00 40 00 c0");  // 1.0, 2.0, -2.0 in float16
  const Bytes f32_one = hex("00 00 80 3f");          // 1.0f
  // Worked trace for the second case: 6 data bytes run from 128 to 134 and are filled with 58
  // zeros up to 192, where the next metadata lands. An empty record ends at 128, which is already
  // aligned, so its successor starts there.
  const Case cases[] = {
      {"no records", {}, cat({hex("00000000 02000000"), zeros(56)})},
      {"one float16 record of 6 bytes",
       {{kFloat16, f16_three, 64}},
       cat({hex("01000000 02000000"), zeros(56),
            hex("efbeadde 01000000 0600000000000000 8000000000000000"), zeros(40),
            f16_three, zeros(58)})},
      {"the next record starts at the next multiple of 64",
       {{kFloat16, f16_three, 64}, {kFloat32, f32_one, 192}},
       cat({hex("02000000 02000000"), zeros(56),
            hex("efbeadde 01000000 0600000000000000 8000000000000000"), zeros(40),
            f16_three, zeros(58),
            hex("efbeadde 02000000 0400000000000000 0001000000000000"), zeros(40),
            f32_one, zeros(60)})},
      {"an empty tensor has size 0 and the next record starts right after its metadata",
       {{kFloat32, {}, 64}, {kFloat32, f32_one, 128}},
       cat({hex("02000000 02000000"), zeros(56),
            hex("efbeadde 02000000 0000000000000000 8000000000000000"), zeros(40),
            hex("efbeadde 02000000 0400000000000000 c000000000000000"), zeros(40),
            f32_one, zeros(60)})},
      {"data of exactly 64 bytes needs no fill",
       {{kFloat32, Bytes(64, 0xab), 64}, {kFloat16, hex("00 3c"), 192}},
       cat({hex("02000000 02000000"), zeros(56),
            hex("efbeadde 02000000 4000000000000000 8000000000000000"), zeros(40),
            Bytes(64, 0xab),
            hex("efbeadde 01000000 0200000000000000 0001000000000000"), zeros(40),
            hex("00 3c"), zeros(62)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobWriter w;
    // Offsets are compared as they are returned, before finish writes the header.
    for (const Record& r : c.records) EXPECT_EQ(w.add(r.type, r.data), r.want_offset);
    EXPECT_EQ(w.count(), c.records.size());
    // finish is rvalue-qualified and consumes the writer, hence the std::move.
    EXPECT_EQ(std::move(w).finish(), c.want);
  }
}

}  // namespace
}  // namespace vtts_coreml::blob
