/*
 * Tests Weights on safetensors files built by hand, checking the exact F16, BF16 and F32 widening,
 * empty tensors, exact name lookup and the text of each reader failure. file_of lays out the three
 * parts of a file and each test builds its own bytes. The failure table goes through open, which
 * reads a file written to a temporary folder, and error_of then runs the same bytes through
 * from_bytes, so every case checks both entry points against one message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velmur_testing/temp_dir.hpp"
#include "weights/weights.hpp"

namespace vtts_coreml {
namespace {

// A file of the format: the 8-byte header length, the header, the data.
std::vector<std::uint8_t> file_of(const std::string& header, const std::vector<std::uint8_t>& data = {}) {
  // The first 8 bytes hold the header's length, least significant byte first: a header of "{}" (2
  // bytes) gives 02 00 00 00 00 00 00 00.
  std::string text(8, '\0');
  const std::uint64_t n = header.size();
  // Byte i takes bits 8i to 8i+7 of n; the cast to char keeps only those 8 bits.
  for (int i = 0; i < 8; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  text += header;
  for (std::uint8_t b : data) text.push_back(static_cast<char>(b));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Turns a success into the text "(opened)", so any result compares as a string against an expected
// message.
std::string error_of(const std::vector<std::uint8_t>& bytes) {
  auto w = Weights::from_bytes(bytes);
  return w ? std::string("(opened)") : w.error();
}

TEST(HostWeights, ConvertsHalfBfloatAndFloatExactly) {
  // F16 1.0, +inf, smallest subnormal; BF16 1.0, -1.0; F32 0.5 at an odd offset.
  std::vector<std::uint8_t> data = {0x00, 0x3C, 0x00, 0x7C, 0x01, 0x00, 0x80, 0x3F, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F};
  // Offsets count from the start of the data area. Little-endian: 00 3C is F16 0x3C00 = 1.0, 00 7C
  // is 0x7C00 = +inf, 01 00 is 0x0001 = 2^-24; 80 3F and 80 BF are BF16 1.0 and -1.0; 00 00 00 3F
  // is F32 0x3F000000 = 0.5. "z" spans [14,14], no bytes, because one of its dimensions is 0. The
  // "__metadata__" entry is not a tensor.
  const auto bytes = file_of(
      R"({"__metadata__":{"format":"pt"},"h":{"dtype":"F16","shape":[3],"data_offsets":[0,6]},)"
      R"("b":{"dtype":"BF16","shape":[1,2],"data_offsets":[6,10]},"s":{"dtype":"F32","shape":[],"data_offsets":[10,14]},)"
      R"("z":{"dtype":"F32","shape":[4,0],"data_offsets":[14,14]}})",
      data);
  auto w = Weights::from_bytes(bytes);
  ASSERT_TRUE(w) << w.error();
  auto h = w->get("h");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->values[0], 1.0f);
  EXPECT_EQ(h->values[1], std::numeric_limits<float>::infinity());
  // 2^-24 is the smallest F16 subnormal; it must come through exactly, not as zero.
  EXPECT_EQ(h->values[2], std::ldexp(1.0f, -24));
  auto b = w->get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<std::uint64_t>(b->shape.begin(), b->shape.end()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(b->values[0], 1.0f);
  EXPECT_EQ(b->values[1], -1.0f);
  auto s = w->get("s");
  ASSERT_TRUE(s);
  // A scalar has an empty shape yet one value, the product over no dimensions being 1.
  EXPECT_TRUE(s->shape.empty());
  ASSERT_EQ(s->values.size(), 1u);
  EXPECT_EQ(s->values[0], 0.5f);
  auto z = w->get("z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->shape.size(), 2u);
  EXPECT_TRUE(z->values.empty());
  // data() must give the same values as get()->values.
  EXPECT_EQ(w->data("s").value()[0], 0.5f);
}

TEST(HostWeights, ZeroDimensionIsEmptyWhereverItStands) {
  // 1ull << 40 is the 1099511627776 in the header text. In "a", 2^40 times 2^40 is 2^80, past 64
  // bits, before the 0 is reached; both tensors must still open as empty with their shapes intact.
  const std::vector<std::uint64_t> huge_then_empty = {1ull << 40, 1ull << 40, 0};
  const std::vector<std::uint64_t> empty_then_huge = {0, 1ull << 40, 1ull << 40};
  auto w = Weights::from_bytes(file_of(
      R"({"a":{"dtype":"F32","shape":[1099511627776,1099511627776,0],"data_offsets":[0,0]},)"
      R"("b":{"dtype":"BF16","shape":[0,1099511627776,1099511627776],"data_offsets":[0,0]}})"));
  ASSERT_TRUE(w) << w.error();
  for (const auto& [name, shape] : {std::pair{"a", huge_then_empty}, std::pair{"b", empty_then_huge}}) {
    SCOPED_TRACE(name);
    const auto t = w->get(name);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::vector<std::uint64_t>(t->shape.begin(), t->shape.end()), shape);
    EXPECT_TRUE(t->values.empty());
  }
}

TEST(HostWeights, LookupIsExact) {
  auto w = Weights::from_bytes(file_of(R"({"emb":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", {0, 0, 0, 0}));
  ASSERT_TRUE(w);
  // Each name misses "emb" by case, a leading or trailing space, or a missing letter: no trimming,
  // folding or prefix match is allowed.
  for (const char* name : {"Emb", " emb", "emb ", "em"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(w->get(name).error(), std::string("missing tensor ") + name);
    EXPECT_EQ(w->data(name).error(), std::string("missing tensor ") + name);
  }
  // A header holding only __metadata__ is a valid file with no tensors; size() counts tensors
  // only.
  auto empty = Weights::from_bytes(file_of(R"({"__metadata__":{"a":"b"}})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->get("emb").error(), "missing tensor emb");
}

TEST(HostWeights, ReaderChecksInOrderWithTheirTexts) {
  const std::vector<std::uint8_t> four(4, 0);
  // Eight little-endian length bytes, then spaces up to total bytes. With a total of 16,
  // 100'000'001 is both over the limit and past the end, and the expected text shows the limit is
  // checked first; with 9, 8 + 9 = 17 > 16 runs past the end.
  auto with_length = [](std::uint64_t n, std::size_t total) {
    std::vector<std::uint8_t> out(total, ' ');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string want;  // empty: any description after "safetensors: invalid JSON in header: "
  };
  // Roughly in check order: length, UTF-8, JSON shape, offsets, element counts and sizes, coverage
  // of the data, and last the element types the host side refuses, which only from_bytes checks
  // once the reader has accepted the file.
  const Case cases[] = {
      {"seven bytes", std::vector<std::uint8_t>(7, 0), "safetensors: header too small"},
      // Too large wins over running past the end.
      {"header over the limit", with_length(100'000'001, 16), "safetensors: header too large"},
      {"header past the end", with_length(9, 16), "safetensors: invalid header length"},
      {"bad utf-8", file_of("{\"a\xff\":1}"), "safetensors: invalid UTF-8 in header: invalid utf-8 sequence of 1 bytes from index 3"},
      // Checked before the JSON, which this is not either.
      {"byte order mark of UTF-16", file_of("\xff\xfe{}"),
       "safetensors: invalid UTF-8 in header: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut inside a character", file_of("{\"\xe2\x82"), "safetensors: invalid UTF-8 in header: incomplete utf-8 byte sequence from index 2"},
      {"not json", file_of("{\"a\":"), ""},
      {"not an object", file_of("[1]"), "safetensors: invalid JSON in header: expected a map, found array"},
      {"a string", file_of("\"{}\""), "safetensors: invalid JSON in header: expected a map, found string"},
      {"an array that is no JSON", file_of("[1,]"), ""},
      {"unknown dtype", file_of(R"({"a":{"dtype":"F12","shape":[1],"data_offsets":[0,4]}})", four), ""},
      {"no shape", file_of(R"({"a":{"dtype":"F32","data_offsets":[0,4]}})", four),
       "safetensors: invalid JSON in header: missing field `shape` in tensor `a`"},
      {"metadata not text", file_of(R"({"__metadata__":{"a":1}})"), ""},
      // Sorted by offset: b comes first and must begin at 0.
      {"gap before the first", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,12]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", std::vector<std::uint8_t>(12, 0)),
       "safetensors: invalid offset for tensor `b`"},
      {"gap between two", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})", std::vector<std::uint8_t>(12, 0)),
       "safetensors: invalid offset for tensor `b`"},
      {"ends before it begins", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[0],"data_offsets":[4,2]}})", four),
       "safetensors: invalid offset for tensor `b`"},
      {"overlap", file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", std::vector<std::uint8_t>(8, 0)),
       "safetensors: invalid offset for tensor `b`"},
      // The offset is checked before the size of the same tensor.
      {"gap and wrong size", file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[4,8]}})", std::vector<std::uint8_t>(8, 0)),
       "safetensors: invalid offset for tensor `a`"},
      {"count overflow", file_of(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", four),
       "safetensors: overflow computing buffer size from shape and/or element type"},
      {"size overflow", file_of(R"({"a":{"dtype":"C64","shape":[1152921504606846976],"data_offsets":[0,4]}})", four),
       "safetensors: overflow computing buffer size from shape and/or element type"},
      // An empty tensor spans no bytes, whichever dimension is the zero one.
      {"empty, outer dimensions huge", file_of(R"({"a":{"dtype":"F32","shape":[1099511627776,1099511627776,0],"data_offsets":[0,4]}})", four),
       "safetensors: invalid shape, data type, or offset for tensor"},
      {"empty, inner dimensions huge", file_of(R"({"a":{"dtype":"F32","shape":[0,1099511627776,1099511627776],"data_offsets":[0,4]}})", four),
       "safetensors: invalid shape, data type, or offset for tensor"},
      {"half a byte", file_of(R"({"a":{"dtype":"F4","shape":[3],"data_offsets":[0,2]}})", {0, 0}),
       "safetensors: The slice is slicing for subbytes dtypes, and the slice does not end up at a byte boundary, "
       "this is invalid."},
      {"six bits", file_of(R"({"a":{"dtype":"F6_E3M2","shape":[1],"data_offsets":[0,1]}})", {0}),
       "safetensors: The slice is slicing for subbytes dtypes, and the slice does not end up at a byte boundary, "
       "this is invalid."},
      {"size differs", file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", four),
       "safetensors: invalid shape, data type, or offset for tensor"},
      // Tensor by tensor: the first one's size fails before the second one's offset.
      {"wrong size, then a gap", file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})", std::vector<std::uint8_t>(12, 0)),
       "safetensors: invalid shape, data type, or offset for tensor"},
      {"trailing bytes", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", std::vector<std::uint8_t>(5, 0)),
       "safetensors: incomplete metadata, file not fully covered"},
      {"data cut short", file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", four),
       "safetensors: incomplete metadata, file not fully covered"},
      {"no tensors but data", file_of(R"({"__metadata__":{"a":"b"}})", four),
       "safetensors: incomplete metadata, file not fully covered"},
      // A valid file of a type the host side cannot use, wherever it stands.
      {"one I64 tensor", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"n":{"dtype":"I64","shape":[1],"data_offsets":[4,12]}})", std::vector<std::uint8_t>(12, 0)),
       "n: unsupported dtype I64"},
      {"bool", file_of(R"({"flag":{"dtype":"BOOL","shape":[1],"data_offsets":[0,1]}})", {1}), "flag: unsupported dtype BOOL"},
      {"complex", file_of(R"({"c":{"dtype":"C64","shape":[1],"data_offsets":[0,8]}})", std::vector<std::uint8_t>(8, 0)),
       "c: unsupported dtype C64"},
      {"8-bit exponent", file_of(R"({"e":{"dtype":"F8_E8M0","shape":[2],"data_offsets":[0,2]}})", {0, 0}),
       "e: unsupported dtype F8_E8M0"},
      {"4-bit float", file_of(R"({"q":{"dtype":"F4","shape":[2],"data_offsets":[0,1]}})", {0}), "q: unsupported dtype F4"},
      {"6-bit float", file_of(R"({"s":{"dtype":"F6_E2M3","shape":[4],"data_offsets":[0,3]}})", {0, 0, 0}),
       "s: unsupported dtype F6_E2M3"},
  };
  // Each case is written out and opened, so the read path in open runs before the same checks.
  const ::velmur::testing::TempDir dir("host-weights");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes may hold NULs and 0xFF, so the view takes the explicit size rather than stopping
    // at a NUL.
    const auto path = dir.write("crafted.safetensors",
                                std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
    auto w = Weights::open(path);
    ASSERT_FALSE(w);
    // An empty want leaves the JSON parser's own description open; only the prefix is checked.
    if (c.want.empty()) {
      EXPECT_TRUE(w.error().starts_with("safetensors: invalid JSON in header: ")) << w.error();
    } else {
      EXPECT_EQ(w.error(), c.want);
    }
    // Open must add nothing to a message beyond what from_bytes gives for the same bytes.
    EXPECT_EQ(error_of(c.bytes), w.error());  // the same checks without the read
  }
}

TEST(HostWeights, OpenReadsTheFileAndNamesUnreadablePaths) {
  const ::velmur::testing::TempDir dir("host-weights");
  // 00 00 80 3F is F32 0x3F800000 = 1.0, the value checked after the open.
  const auto bytes = file_of(R"({"emb":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", {0, 0, 0x80, 0x3F});
  auto w = Weights::open(dir.write("v.safetensors", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->data("emb").value()[0], 1.0f);

  const auto missing = dir / "none.safetensors";
  // The texts after the path are strerror's wording for ENOENT here and EISDIR below.
  EXPECT_EQ(Weights::open(missing).error(), missing.string() + ": No such file or directory");
  // A folder fails on the read, not as a malformed file.
  EXPECT_EQ(Weights::open(dir.path()).error(), dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace vtts_coreml
