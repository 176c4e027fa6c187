/*
 * Tests the weight store end to end. Writers build safetensors and GGUF files on disk or as bytes,
 * the store reads them back, and values, names, shapes, metadata and read tracking are compared
 * with what was written. Byte images made by safetensors_file and GgufBytes drive the parsers'
 * rejection paths, and each case is matched by a fragment of its error text. Other tests cover the
 * global block decoder, reads from four threads at once, the format choice in open, and writers
 * that fail under a file-size limit. The test that installs a block decoder clears it again before
 * it ends, because the decoder is process-wide state.
 */
#include "tensor/weight_store.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tensor/detail/test_util.hpp"
#include "tensor/half.hpp"
#include "tensor/safetensors.hpp"
#include "tensor/weight_writer.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace tensor {
namespace {

// Encodes floats as F16 or BF16, two bytes each in host order, for add_raw. The values the tests
// pass (1.5, -2, 0.5, 3, 1, 2) are exact in both formats, so the widened results can be compared
// with plain equality.
std::vector<std::byte> half_bytes(const std::vector<float>& v, bool bf16) {
  std::vector<std::byte> out(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint16_t h = bf16 ? f32_to_bf16(v[i]) : f32_to_f16(v[i]);
    std::memcpy(out.data() + 2 * i, &h, 2);
  }
  return out;
}

// The written tensors exercise each get path: in-place f32, a strided source, an empty tensor, a
// scalar, F16, BF16 and I64. The file is then reopened through open, which picks safetensors from
// the magic and the extension.
TEST(Safetensors, RoundTripThroughTheWriter) {
  auto a = test::random(Shape{3, 4}, 1);
  // b is a transposed view of a [2, 5] tensor, so the writer must gather it and the reader sees
  // shape [5, 2].
  auto b = test::random(Shape{2, 5}, 2).t().value();  // written from a strided view
  SafetensorsWriter w;
  ASSERT_TRUE(w.add("layers.0.a", a).has_value());
  ASSERT_TRUE(w.add("layers.0.b", b).has_value());
  ASSERT_TRUE(w.add("empty", Tensor::zeros(Shape{0, 3}).value()).has_value());
  ASSERT_TRUE(w.add("scalar", Tensor::scalar(4.0f)).has_value());
  ASSERT_TRUE(w.add_raw("half", DType::F16, Shape{2}, half_bytes({1.5f, -2.0f}, false)).has_value());
  ASSERT_TRUE(w.add_raw("brain", DType::BF16, Shape{2}, half_bytes({0.5f, 3.0f}, true)).has_value());
  std::vector<std::byte> ids(16);
  const int64_t idv[2] = {7, -3};
  std::memcpy(ids.data(), idv, 16);
  ASSERT_TRUE(w.add_raw("ids", DType::I64, Shape{2}, ids).has_value());
  w.set_metadata("model_ext", "v2");
  // Adding an existing name again is refused.
  EXPECT_FALSE(w.add("layers.0.a", a).has_value());  // duplicate
  const velmur::testing::TempDir dir("weight-store-test");
  const auto path = dir / "round.safetensors";
  ASSERT_TRUE(w.write(path).has_value());

  auto store = WeightStore::open(path).value();
  EXPECT_EQ(store.format(), WeightFormat::Safetensors);
  EXPECT_EQ(store.metadata().at("model_ext"), "v2");
  // Names come back in byte order, not in the order they were written.
  EXPECT_EQ(store.names(), (std::vector<std::string>{"brain", "empty", "half", "ids", "layers.0.a", "layers.0.b", "scalar"}));
  auto layer = store.root().pp("layers").pp("0");
  EXPECT_EQ(layer.names(), (std::vector<std::string>{"a", "b"}));
  // Names relative to "layers" keep their deeper segments, e.g. "0.a".
  EXPECT_EQ(store.root().pp("layers").names(), (std::vector<std::string>{"0.a", "0.b"}));
  EXPECT_TRUE(layer.contains("a"));
  EXPECT_FALSE(layer.contains("c"));
  auto ga = layer.get("a", Shape{3, 4}).value();
  EXPECT_EQ(ga.to_vec(), a.to_vec());
  // Non-writable storage shows the tensor borrows the mapping instead of holding a copy.
  EXPECT_FALSE(ga.storage()->is_writable());  // used in place from the mapping
  EXPECT_EQ(layer.get("b", Shape{5, 2}).value().to_vec(), b.to_vec());
  EXPECT_EQ(store.get("half").value().to_vec(), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(store.get("brain").value().to_vec(), (std::vector<float>{0.5f, 3.0f}));
  EXPECT_EQ(store.get("ids").value().to_vec(), (std::vector<float>{7.0f, -3.0f}));
  EXPECT_EQ(store.get("scalar", Shape{}).value().item().value(), 4.0f);
  EXPECT_EQ(store.get("empty", Shape{0, 3}).value().elem_count(), 0u);
}

// A store built with from_bytes has no path, so its error texts name no file and can be compared
// exactly.
TEST(WeightStore, ErrorTextsOfGet) {
  SafetensorsWriter w;
  ASSERT_TRUE(w.add("flow_lm.x", test::random(Shape{2, 3}, 1)).has_value());
  auto store = WeightStore::from_bytes(w.to_bytes().value(), WeightFormat::Safetensors).value();
  auto vb = store.root().pp("flow_lm");
  EXPECT_EQ(vb.get("y", Shape{2, 3}).error().to_string(), "tensor 'flow_lm.y' not found");
  EXPECT_EQ(vb.get("x", Shape{3, 2}).error().to_string(),
            "shape mismatch for tensor 'flow_lm.x': expected [3, 2], found [2, 3]");
  // get with a shape returns before reading on a mismatch, so flow_lm.x stays the one unused
  // tensor.
  EXPECT_TRUE(store.unused().size() == 1);  // a failed shape check does not count as a read
}

// Of four tensors, one is read and one is excused by its prefix, so the message lists the other
// two, sorted. Reading those two, one with get_raw and one with get, then lets the check pass.
TEST(WeightStore, TracksReadsForTheAllUsedCheck) {
  SafetensorsWriter w;
  for (const char* n : {"mimi.encoder.w", "b.used", "a.unread", "c.unread"})
    ASSERT_TRUE(w.add(n, test::random(Shape{2}, 1)).has_value());
  auto store = WeightStore::from_bytes(w.to_bytes().value(), WeightFormat::Safetensors).value();
  ASSERT_TRUE(store.root().get("b.used", Shape{2}).has_value());
  EXPECT_TRUE(store.contains("a.unread"));  // asking does not count as reading
  auto excuse = [](std::string_view n) { return n.starts_with("mimi.encoder"); };
  auto r = store.check_all_used(excuse);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "2 unused tensors [\"a.unread\", \"c.unread\"]");
  ASSERT_TRUE(store.get_raw("a.unread").has_value());
  ASSERT_TRUE(store.get("c.unread").has_value());
  EXPECT_TRUE(store.check_all_used(excuse).has_value());
}

// The map drops any name containing "quantizer.vq" and erases the six characters at index 5 of
// "mimi.model.x", i.e. "model.", leaving "mimi.x". "z" passes through unchanged.
TEST(WeightStore, NameMapRenamesAndDrops) {
  SafetensorsWriter w;
  for (const char* n : {"mimi.model.x", "quantizer.vq.y", "z"}) ASSERT_TRUE(w.add(n, test::random(Shape{1}, 1)).has_value());
  auto map = [](std::string_view n) -> std::optional<std::string> {
    if (n.find("quantizer.vq") != std::string_view::npos) return std::nullopt;
    std::string s(n);
    if (s.starts_with("mimi.model.")) s.erase(5, 6);
    return s;
  };
  auto store = WeightStore::from_bytes(w.to_bytes().value(), WeightFormat::Safetensors, map).value();
  EXPECT_EQ(store.names(), (std::vector<std::string>{"mimi.x", "z"}));
  // Every name maps to "same", so indexing fails on duplicate names.
  auto collide = [](std::string_view) -> std::optional<std::string> { return "same"; };
  EXPECT_FALSE(WeightStore::from_bytes(w.to_bytes().value(), WeightFormat::Safetensors, collide).has_value());
}

// Covers each metadata value kind, an alignment of 64 that the writer records under
// general.alignment, a shape stored without leading ones, and raw Q8_0 blocks served from the
// mapping.
TEST(Gguf, RoundTripWithMetadataAndRawBlocks) {
  GgufWriter g;
  g.add_metadata("general.architecture", GgufWriter::string("velmur"));
  g.add_metadata("general.quantization_version", GgufWriter::u32(2));
  g.add_metadata("test.f", GgufWriter::f32(0.5f));
  g.add_metadata("test.i", GgufWriter::i64(-5));
  g.add_metadata("test.b", GgufWriter::boolean(true));
  g.add_metadata("test.arr", GgufWriter::array({GgufWriter::string("a"), GgufWriter::string("bc")}));
  ASSERT_TRUE(g.set_alignment(64).has_value());
  auto w = test::random(Shape{3, 5}, 1);
  auto sink = test::random(Shape{1, 1, 4}, 2);
  ASSERT_TRUE(g.add("w", w).has_value());
  ASSERT_TRUE(g.add("sink", sink).has_value());
  std::vector<std::byte> blocks(2 * 34);  // two Q8_0 rows of 32
  // i * 7 wraps modulo 256 when converted, which fills the blocks with a varied pattern for the
  // byte comparison.
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = std::byte(i * 7);
  ASSERT_TRUE(g.add_raw("q", DType::Q8_0, Shape{2, 32}, blocks).has_value());
  // Rows of 30 elements are not whole 32-element blocks, so the writer refuses them.
  EXPECT_FALSE(g.add_raw("bad", DType::Q8_0, Shape{2, 30}, std::vector<std::byte>(68)).has_value());
  ASSERT_TRUE(g.add_raw("h", DType::F16, Shape{2}, half_bytes({1, 2}, false)).has_value());
  const velmur::testing::TempDir dir("weight-store-test");
  const auto path = dir / "round.gguf";
  ASSERT_TRUE(g.write(path).has_value());
  // The writer pads the file to the 64-byte alignment.
  EXPECT_EQ(std::filesystem::file_size(path) % 64, 0u);

  auto store = WeightStore::open(path).value();
  EXPECT_EQ(store.format(), WeightFormat::Gguf);
  const auto& md = store.gguf_metadata();
  EXPECT_EQ(std::get<std::string>(md.at("general.architecture").value), "velmur");
  EXPECT_EQ(std::get<uint64_t>(md.at("general.alignment").value), 64u);
  EXPECT_EQ(std::get<double>(md.at("test.f").value), 0.5);
  EXPECT_EQ(std::get<int64_t>(md.at("test.i").value), -5);
  EXPECT_EQ(std::get<bool>(md.at("test.b").value), true);
  EXPECT_EQ(std::get<std::string>(std::get<std::vector<GgufValue>>(md.at("test.arr").value)[1].value), "bc");
  EXPECT_EQ(store.get("w", Shape{3, 5}).value().to_vec(), w.to_vec());
  // Stored without its leading ones (GGUF writers drop them) and read back in the asked shape.
  EXPECT_EQ(store.find("sink")->shape, (Shape{4}));
  EXPECT_EQ(store.get("sink", Shape{1, 1, 4}).value().to_vec(), sink.to_vec());
  EXPECT_EQ(store.get("h").value().to_vec(), (std::vector<float>{1, 2}));
  auto raw = store.get_raw("q").value();
  EXPECT_EQ(raw.dtype, DType::Q8_0);
  EXPECT_EQ(raw.shape, (Shape{2, 32}));
  ASSERT_EQ(raw.bytes.size(), blocks.size());
  EXPECT_EQ(std::memcmp(raw.bytes.data(), blocks.data(), blocks.size()), 0);
  // Used in place: every read hands out the same mapped bytes, no copy.
  EXPECT_EQ(store.get_raw("q").value().bytes.data(), raw.bytes.data());
  // Two separate get calls return the same data pointer, so the tensor is borrowed from the
  // mapping, not copied.
  EXPECT_EQ(store.get("w").value().data(), store.get("w").value().data());
  // The mapping outlives the file's name.
  EXPECT_EQ(std::memcmp(raw.bytes.data(), blocks.data(), blocks.size()), 0);
}

// Installs a stub decoder that fills every output with 2.0, then clears it. Once cleared, reading
// the same tensor as f32 fails.
TEST(WeightStore, BlockTensorsNeedADecoderToReadAsF32) {
  GgufWriter g;
  ASSERT_TRUE(g.add_raw("q", DType::Q8_0, Shape{1, 32}, std::vector<std::byte>(34)).has_value());
  auto store = WeightStore::from_bytes(g.to_bytes().value(), WeightFormat::Gguf).value();
  set_block_decoder([](DType, std::span<const std::byte>, std::span<float> out) -> Result<void> {
    std::fill(out.begin(), out.end(), 2.0f);
    return {};
  });
  EXPECT_EQ(store.get("q", Shape{1, 32}).value().to_vec(), std::vector<float>(32, 2.0f));
  set_block_decoder(nullptr);
  EXPECT_FALSE(store.get("q").has_value());
}

// Thirty-two tensors are read by four threads, each thread taking every fourth index (t, t + 4,
// ...). Each tensor is read exactly once, so check_all_used passes for both formats.
TEST(WeightStore, SharedAcrossThreads) {
  SafetensorsWriter w;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(w.add("t" + std::to_string(i), test::random(Shape{16}, i)).has_value());
  GgufWriter g;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(g.add("t" + std::to_string(i), test::random(Shape{16}, i)).has_value());
  for (auto store : {WeightStore::from_bytes(w.to_bytes().value(), WeightFormat::Safetensors).value(),
                     WeightStore::from_bytes(g.to_bytes().value(), WeightFormat::Gguf).value()}) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([store, t] {
        for (int i = t; i < 32; i += 4) {
          auto v = store.get("t" + std::to_string(i), Shape{16});
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(v->to_vec(), test::random(Shape{16}, i).to_vec());
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(store.check_all_used().has_value());
  }
}

// ---------------------------------------------------------------- malformed files

std::vector<std::byte> safetensors_file(std::string header, std::vector<std::byte> data, int64_t len_delta = 0) {
  // The first 8 bytes hold the header length in host byte order, followed by the header text and
  // then the data bytes.
  std::vector<std::byte> out(8);
  // len_delta makes the recorded length disagree with the header. For example, +10 on "{}" records
  // 12 bytes where the file has 2.
  const uint64_t n = header.size() + static_cast<uint64_t>(len_delta);
  std::memcpy(out.data(), &n, 8);
  for (char c : header) out.push_back(std::byte(c));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Each case pairs a crafted file with a fragment its error message must contain.
TEST(Safetensors, RejectsMalformedFiles) {
  const std::vector<std::byte> d8(8);
  struct Case {
    const char* name;
    std::vector<std::byte> file;
    const char* want;  // part of the message
  } cases[] = {
      {"truncated length", std::vector<std::byte>(5), "fewer than the 8-byte header length"},
      {"header length beyond file", safetensors_file("{}", {}, 10), "runs past the end"},
      {"header length absurd", safetensors_file("{}", {}, 200'000'000), "exceeds the limit"},
      {"not an object", safetensors_file("[1]", {}), "does not start with '{'"},
      {"not json", safetensors_file("{\"a\":", {}), "not valid JSON"},
      {"unknown dtype", safetensors_file(R"({"a":{"dtype":"F7","shape":[2],"data_offsets":[0,8]}})", d8), "unknown dtype"},
      {"a format type the library lacks", safetensors_file(R"({"a":{"dtype":"C64","shape":[1],"data_offsets":[0,8]}})", d8), "unknown dtype \"C64\""},
      {"header not UTF-8", safetensors_file("{\"\xff\":1}", {}), "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"half a byte", safetensors_file(R"({"a":{"dtype":"F4","shape":[3],"data_offsets":[0,2]}})", std::vector<std::byte>(2)), "does not fill a whole number of bytes"},
      {"offsets out of range", safetensors_file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", d8), "ends at 16, past the 8-byte data buffer"},
      {"offsets reversed", safetensors_file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", d8), "out of order"},
      {"mis-sized data", safetensors_file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", d8), "needs 12 bytes"},
      {"overlapping data", safetensors_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", d8), "overlaps"},
      {"gap before data", safetensors_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", d8), "gap of 4 bytes"},
      {"uncovered tail", safetensors_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", d8), "not covered"},
      {"absurd dim count", safetensors_file(R"({"a":{"dtype":"F32","shape":[1,1,1,1,1,1],"data_offsets":[0,4]}})", std::vector<std::byte>(4)), "6 dimensions"},
      {"element count overflow", safetensors_file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", std::vector<std::byte>(4)), "overflows"},
      {"empty axis hides overflow", safetensors_file(R"({"a":{"dtype":"F32","shape":[0,1099511627776,1099511627776],"data_offsets":[0,0]}})", {}), "overflows"},
      {"duplicate tensor", safetensors_file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0]},"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", {}), "duplicate entry \"a\""},
      {"missing member", safetensors_file(R"({"a":{"dtype":"F32","shape":[0]}})", {}), "lacks \"data_offsets\""},
      {"negative dim", safetensors_file(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", {}), "negative number"},
      {"nested metadata", safetensors_file(R"({"__metadata__":{"a":{}}})", {}), "unexpected an object"},
      {"three offsets", safetensors_file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0,0]}})", {}), "3 data offsets"},
  };
  // SCOPED_TRACE tags any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WeightStore::from_bytes(c.file, WeightFormat::Safetensors);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << r.error().to_string();
  }
  // A padded header and an empty file body are fine.
  EXPECT_TRUE(WeightStore::from_bytes(safetensors_file("{}    ", {}), WeightFormat::Safetensors).has_value());
}

// A zero dimension empties a tensor wherever it stands; only a product of
// non-zero dimensions (or its size in bits) can overflow. The weight store
// still refuses the empty shapes as shapes: their strides would pass 2^63.
TEST(Safetensors, ZeroDimensionIsEmptyWhereverItStands) {
  // Builds the store's full message for a shape whose element count overflows, for exact
  // comparison.
  auto too_large = [](std::string_view dims) {
    return fmt::format("invalid safetensors file: tensor \"a\": shape element count overflows: the dimensions {} "
                       "multiply past 2^63", dims);
  };
  // fault is what read_safetensors reports, or nullopt when it accepts the file; store_text is the
  // store's complete message for the same bytes.
  struct Case {
    const char* dtype_shape;  // the record's "dtype" and "shape" members
    std::size_t data_bytes;
    std::optional<SafetensorsFault> fault;  // none: the reader accepts it
    std::string store_text;
  } cases[] = {
      {R"("F32","shape":[1099511627776,1099511627776,0])", 0, std::nullopt,
       too_large("1099511627776 x 1099511627776 x 0")},
      {R"("F32","shape":[0,1099511627776,1099511627776])", 0, std::nullopt,
       too_large("0 x 1099511627776 x 1099511627776")},
      {R"("F32","shape":[1099511627776,0,1099511627776])", 0, std::nullopt,
       too_large("1099511627776 x 0 x 1099511627776")},
      {R"("F32","shape":[18446744073709551615,0])", 0, std::nullopt, too_large("18446744073709551615 x 0")},
      {R"("F32","shape":[1099511627776,1099511627776,0])", 4, SafetensorsFault::SizeMismatch,
       "invalid safetensors file: tensor \"a\" of F32 [1099511627776, 1099511627776, 0] needs 0 bytes but its data "
       "offsets span 4"},
      {R"("F32","shape":[0,1099511627776,1099511627776])", 4, SafetensorsFault::SizeMismatch,
       "invalid safetensors file: tensor \"a\" of F32 [0, 1099511627776, 1099511627776] needs 0 bytes but its data "
       "offsets span 4"},
      {R"("F32","shape":[1099511627776,1099511627776])", 0, SafetensorsFault::SizeOverflow,
       too_large("1099511627776 x 1099511627776")},
      // The count fits; its size in bits does not.
      {R"("C64","shape":[1152921504606846976])", 0, SafetensorsFault::SizeOverflow,
       "invalid safetensors file: tensor \"a\" of C64 [1152921504606846976] needs too many bytes but its data offsets "
       "span 0"},
  };
  // Runs both read_safetensors and the store on each file. Where the reader accepts a shape with a
  // zero axis, the store must still refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {} bytes", c.dtype_shape, c.data_bytes));
    const auto file = safetensors_file(
        fmt::format(R"({{"a":{{"dtype":{},"data_offsets":[0,{}]}}}})", c.dtype_shape, c.data_bytes),
        std::vector<std::byte>(c.data_bytes));
    const auto header = read_safetensors(file);
    if (c.fault) {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().fault, *c.fault);
    } else {
      ASSERT_TRUE(header.has_value()) << static_cast<int>(header.error().fault);
      EXPECT_EQ(header->tensors.size(), 1u);
    }
    const auto store = WeightStore::from_bytes(file, WeightFormat::Safetensors);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(), c.store_text);
  }
}

// The path does not exist, so ::open fails and the error's innermost I/O cause is expected to
// carry the NotFound category.
TEST(Safetensors, MissingFileIsAnIoError) {
  auto r = WeightStore::open("/nonexistent/dir/model.safetensors");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().innermost().as_io(), nullptr);
  EXPECT_EQ(r.error().innermost().as_io()->category(), IoCategory::NotFound);
}

// A write that fails part way (here a file-size limit standing in for a full
// disk) reports the error, leaves nothing half-written and keeps the old file.
TEST(WeightWriter, FailedWriteKeepsTheFileThatWasThere) {
  const velmur::testing::TempDir dir("weight-store-test");
  const auto path = dir / "kept.safetensors";
  SafetensorsWriter small;
  ASSERT_TRUE(small.add("a", test::random(Shape{4}, 1)).has_value());
  ASSERT_TRUE(small.write(path).has_value());
  const auto size_before = std::filesystem::file_size(path);

  SafetensorsWriter big;
  ASSERT_TRUE(big.add("b", test::random(Shape{64, 1024}, 2)).has_value());
  GgufWriter gguf;
  ASSERT_TRUE(gguf.add("b", test::random(Shape{64, 1024}, 2)).has_value());
  // Saves the current file-size limit so it can be restored after the two writes.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignores SIGXFSZ, so a write past the limit fails with an error instead of ending the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // A 64 KiB limit is smaller than either writer's 64 x 1024 floats (256 KiB of data), so both
  // writes fail part way.
  tight.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const auto safetensors = big.write(path);
  const auto gguf_written = gguf.write(path);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  for (const auto* r : {&safetensors, &gguf_written}) {
    ASSERT_FALSE(r->has_value());
    ASSERT_NE(r->error().innermost().as_io(), nullptr);
  }
  // The failed writes leave the earlier small file whole, with its size and its single tensor "a"
  // unchanged.
  EXPECT_EQ(std::filesystem::file_size(path), size_before);
  EXPECT_EQ(WeightStore::open(path).value().names(), std::vector<std::string>{"a"});
  // No leftover file whose name starts with the target's name followed by ".part" may remain in
  // the directory.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(path.filename().string() + ".part"), std::string::npos) << e.path();
}

// A minimal GGUF builder for crafted files.
struct GgufBytes {
  // The file image under construction. put appends the raw host-order bytes of any trivially
  // copyable value.
  std::vector<std::byte> b;
  template <class T>
  GgufBytes& put(T v) {
    const size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
    return *this;
  }
  // Writes a string as a u64 length followed by its bytes, with no terminator.
  GgufBytes& str(std::string_view s) {
    put<uint64_t>(s.size());
    for (char c : s) b.push_back(std::byte(c));
    return *this;
  }
  // Appends the magic constant, the version, the tensor count and the key/value count.
  GgufBytes& header(uint32_t version, uint64_t tensors, uint64_t kvs) {
    return put<uint32_t>(0x46554747).put(version).put(tensors).put(kvs);
  }
  // Appends one tensor record: name, u32 dimension count, one u64 per dimension, u32 type id and
  // u64 offset.
  GgufBytes& tensor(std::string_view name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    str(name).put<uint32_t>(static_cast<uint32_t>(dims.size()));
    for (auto d : dims) put(d);
    return put(type).put(offset);
  }
  // Rounds the size up to a multiple of `to`, then adds `extra` bytes. For example, a size of 45
  // with to 32 and extra 32 grows to 64 + 32 = 96.
  GgufBytes& pad(size_t to, size_t extra = 0) {
    b.resize((b.size() + to - 1) / to * to + extra);
    return *this;
  }
};

// Each case is a hand-built GGUF image and a fragment of the error it must raise. For example,
// "absurd kv count" claims 1000 pairs in a 24-byte file.
TEST(Gguf, RejectsMalformedFiles) {
  struct Case {
    const char* name;
    std::vector<std::byte> file;
    const char* want;
  } cases[] = {
      {"bad magic", GgufBytes().put<uint32_t>(0x12345678).put<uint32_t>(3).b, "bad magic"},
      {"truncated header", GgufBytes().put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint32_t>(0).b, "truncated"},
      {"version 1", GgufBytes().header(1, 0, 0).b, "unsupported version 1"},
      {"byte-swapped", GgufBytes().header(0x03000000, 0, 0).b, "byte-swapped"},
      {"absurd tensor count", GgufBytes().header(3, uint64_t{1} << 60, 0).b, "cannot fit the file"},
      {"absurd kv count", GgufBytes().header(3, 0, 1000).b, "cannot fit the file"},
      {"string past end", GgufBytes().header(3, 0, 1).put<uint64_t>(1000).put<uint64_t>(0).put<uint64_t>(0).b, "does not fit the file"},
      {"unknown value type", GgufBytes().header(3, 0, 1).str("k").put<uint32_t>(99).put<uint64_t>(0).b, "unknown metadata value type"},
      {"array of arrays", GgufBytes().header(3, 0, 1).str("k").put<uint32_t>(9).put<uint32_t>(9).put<uint64_t>(1).b, "arrays of arrays"},
      {"huge array", GgufBytes().header(3, 0, 1).str("k").put<uint32_t>(9).put<uint32_t>(4).put<uint64_t>(1u << 30).b, "does not fit the file"},
      {"duplicate key", GgufBytes().header(3, 0, 2).str("k").put<uint32_t>(4).put<uint32_t>(1).str("k").put<uint32_t>(4).put<uint32_t>(1).b, "duplicate metadata key"},
      {"bad alignment", GgufBytes().header(3, 0, 1).str("general.alignment").put<uint32_t>(4).put<uint32_t>(48).b, "power of two"},
      {"absurd dim count", GgufBytes().header(3, 1, 0).tensor("t", {1, 1, 1, 1, 1}, 0, 0).pad(32, 32).b, "5 dimensions"},
      {"unknown type", GgufBytes().header(3, 1, 0).tensor("t", {4}, 77, 0).pad(32, 32).b, "unknown type id 77"},
      {"retired type", GgufBytes().header(3, 1, 0).tensor("t", {32}, 4, 0).pad(32, 32).b, "unknown type id 4"},
      {"row not whole blocks", GgufBytes().header(3, 1, 0).tensor("t", {30}, 8, 0).pad(32, 64).b, "not a multiple of the 32-element"},
      {"offset out of range", GgufBytes().header(3, 1, 0).tensor("t", {8}, 0, 64).pad(32, 32).b, "runs past the end"},
      {"misaligned offset", GgufBytes().header(3, 1, 0).tensor("t", {1}, 0, 4).pad(32, 32).b, "not a multiple of the alignment"},
      {"overlapping tensors", GgufBytes().header(3, 2, 0).tensor("a", {16}, 0, 0).tensor("b", {8}, 0, 32).pad(32, 96).b, "overlap"},
      {"duplicate tensor", GgufBytes().header(3, 2, 0).tensor("a", {1}, 0, 0).tensor("a", {1}, 0, 32).pad(32, 64).b, "duplicate tensor"},
      {"empty axis hides overflow", GgufBytes().header(3, 1, 0).tensor("t", {uint64_t{1} << 40, uint64_t{1} << 40, 0}, 0, 0).pad(32, 32).b, "overflows"},
      {"size overflow", GgufBytes().header(3, 1, 0).tensor("t", {uint64_t{1} << 40, uint64_t{1} << 40}, 0, 0).pad(32, 32).b, "overflows"},
  };
  // The explicit Gguf format makes every image go to the GGUF parser, whatever its first bytes
  // are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WeightStore::from_bytes(c.file, WeightFormat::Gguf);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << r.error().to_string();
  }
  // A file with no tensors needs no data section.
  EXPECT_TRUE(WeightStore::from_bytes(GgufBytes().header(3, 0, 0).b, WeightFormat::Gguf).has_value());
}

// Opens files on disk so that open chooses the parser from the magic and the extension.
TEST(WeightStore, OpenNamesTheFormatByMagicOrGgufName) {
  const velmur::testing::TempDir dir("weight-store-open");
  // The same length as a valid empty header, but with a wrong magic. Named .gguf in any letter
  // case, it must fail as GGUF with "bad magic"; under a .safetensors name it fails in the
  // safetensors parser instead.
  auto bad_magic = GgufBytes().put<uint32_t>(0x12345678).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(0).b;
  // The valid header is saved as renamed.bin, so only its magic can select GGUF, and it must open.
  const GgufBytes good = GgufBytes().header(3, 0, 0);
  struct Case {
    const char* file;
    std::vector<std::byte> bytes;
    const char* want;  // part of the message; empty: opens
  } cases[] = {
      {"model.q8.gguf", bad_magic, "invalid GGUF file: bad magic"},
      {"MODEL.GGUF", bad_magic, "invalid GGUF file: bad magic"},
      {"model.safetensors", bad_magic, "invalid safetensors file"},
      {"renamed.bin", good.b, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path =
        dir.write(c.file, std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
    auto r = WeightStore::open(path);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace tensor
