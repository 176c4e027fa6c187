/*
 * Tests the voice embedding loader by writing small safetensors files into a temporary directory
 * and reading them back with load_voice_emb, plus direct tests of check_model_ext,
 * read_safetensors_header, safetensors_header_from_bytes and project_latents. ramp fills tensors
 * with distinct values, so a wrong tensor choice or layout changes the compared vectors, and
 * project_by_hand recomputes the projection on its own as a reference. Failure cases check both
 * the error kind and the full message text. Crafted byte files and sparse files probe the length,
 * offset and size checks without large disk use.
 */
#include "loader/voice_emb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/trace.hpp"
#include "tensor/weight_writer.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts::loader {
namespace {

using tensor::Shape;
using tensor::Tensor;
using velmur::testing::TempDir;

// Distinct values, so a wrong tensor or layout shows.
Tensor ramp(const Shape& shape, float start = 0.0f) {
  // elem_count is 0 when any dimension is 0, giving an empty tensor such as [1, 0, 4].
  std::vector<float> v(shape.elem_count());
  // Steps of 0.25 are exact in float, so ramp([2], 1.0) is {1.0, 1.25} and equality comparisons
  // hold.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + 0.25f * static_cast<float>(i);
  // The vector length matches the shape by construction, so from_vec's result is taken directly.
  return *Tensor::from_vec(std::move(v), shape);
}

struct Named {
  std::string name;
  Tensor t;
};

// Each call rewrites dir/file, so loops can reuse one name; write failures are recorded with
// EXPECT and the path is still returned.
std::filesystem::path write_voice(const TempDir& dir, std::string_view file, const std::vector<Named>& tensors,
                                  const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  tensor::SafetensorsWriter w;
  for (const auto& [name, t] : tensors) EXPECT_TRUE(w.add(name, t).has_value());
  for (const auto& [k, v] : metadata) w.set_metadata(k, v);
  const auto path = dir / file;
  auto ok = w.write(path);
  EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
  return path;
}

// The prefix load_voice_emb puts before a path in its messages, for building the expected text.
std::string description(const std::filesystem::path& p) { return "voice file " + p.string(); }

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(LoadVoiceEmb, EmbeddingShapes) {
  TempDir dir;
  const struct {
    Shape stored;
    std::optional<Shape> want;  // none: refused for its rank
  } cases[] = {
      {Shape{3, 4}, Shape{1, 3, 4}},
      {Shape{1, 3, 4}, Shape{1, 3, 4}},
      {Shape{2, 3, 4}, Shape{2, 3, 4}},
      {Shape{1, 0, 4}, Shape{1, 0, 4}},
      {Shape{512}, std::nullopt},
      {Shape{1, 1, 3, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.to_string());
    const Tensor stored = ramp(c.stored);
    // One file is rewritten per case, and the trace names the stored shape.
    const auto path = write_voice(dir, "v.safetensors", {{"emb", stored}});
    auto emb = load_voice_emb(path, std::nullopt, std::nullopt);
    if (c.want) {
      ASSERT_TRUE(emb.has_value()) << emb.error().to_string();
      EXPECT_EQ(emb->shape(), *c.want);
      // The values must come through unchanged; only the shape may differ, as when [3, 4] gains
      // its leading 1.
      EXPECT_EQ(emb->to_vec(), stored.to_vec());
    } else {
      ASSERT_FALSE(emb.has_value());
      EXPECT_EQ(emb.error().kind(), Error::Kind::InvalidData);
      EXPECT_EQ(emb.error().to_string(),
                fmt::format("voice tensor `emb` in {} has shape {}, expected two or three dimensions",
                            description(path), c.stored.to_string()));
    }
  }
}

TEST(LoadVoiceEmb, HalfPrecisionIsWidened) {
  TempDir dir;
  tensor::SafetensorsWriter w;
  // 1.0, -2.0 as F16
  ASSERT_TRUE(w.add_raw("emb", tensor::DType::F16, Shape{1, 2},
                        {std::byte{0x00}, std::byte{0x3c}, std::byte{0x00}, std::byte{0xc0}})
                  .has_value());
  ASSERT_TRUE(w.write(dir / "h.safetensors").has_value());
  auto emb = load_voice_emb(dir / "h.safetensors", std::nullopt, std::nullopt);
  ASSERT_TRUE(emb.has_value()) << emb.error().to_string();
  // A stored [1, 2] gains a batch, giving [1, 1, 2] widened to F32.
  EXPECT_EQ(emb->shape(), (Shape{1, 1, 2}));
  EXPECT_EQ(emb->to_vec(), (std::vector<float>{1.0f, -2.0f}));
}

// x·Wᵀ frame by frame, from latents stored channels first.
std::vector<float> project_by_hand(const Tensor& latents_bct, const Tensor& w_dc) {
  // Latents are laid out [B, C, T], so element (b, c, t) sits at (b·C + c)·T + t, and the [D, C]
  // weight's element (d, c) at d·C + c.
  const std::size_t b_n = latents_bct.dim(0), c_n = latents_bct.dim(1), t_n = latents_bct.dim(2), d_n = w_dc.dim(0);
  const auto x = latents_bct.to_vec();
  const auto w = w_dc.to_vec();
  std::vector<float> out;
  for (std::size_t b = 0; b < b_n; ++b)
    for (std::size_t t = 0; t < t_n; ++t)
      for (std::size_t d = 0; d < d_n; ++d) {
        // Summing in double keeps this reference close to exact, so the tolerance below only
        // covers the loader's float rounding.
        double acc = 0;
        for (std::size_t c = 0; c < c_n; ++c) acc += double(x[(b * c_n + c) * t_n + t]) * double(w[d * c_n + c]);
        out.push_back(static_cast<float>(acc));
      }
  return out;
}

TEST(LoadVoiceEmb, LatentsGoThroughTheSpeakerProjection) {
  TempDir dir;
  // The negative start gives the weights mixed signs.
  const std::optional<Tensor> proj = ramp(Shape{5, 3}, -1.0f);  // D = 5, C = 3
  // Both stored ranks must give [1, 4, 5]: 4 frames of 3 channels projected to width 5.
  for (const Shape& stored : {Shape{3, 4}, Shape{1, 3, 4}}) {
    SCOPED_TRACE(stored.to_string());
    const Tensor latents = ramp(stored, 0.5f);
    const auto path = write_voice(dir, "l.safetensors", {{"speaker_wavs", latents}});
    auto emb = load_voice_emb(path, std::nullopt, proj);
    ASSERT_TRUE(emb.has_value()) << emb.error().to_string();
    EXPECT_EQ(emb->shape(), (Shape{1, 4, 5}));
    // Rank-2 latents are reshaped to [1, 3, 4] here as the loader does, so the reference indexing
    // always sees [B, C, T].
    const auto want = project_by_hand(*latents.reshape(Shape{1, 3, 4}), *proj);
    const auto got = emb->to_vec();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << "index " << i;
  }
}

TEST(LoadVoiceEmb, LatentFaultsNameTheFile) {
  TempDir dir;
  const auto path = write_voice(dir, "l.safetensors", {{"speaker_wavs", ramp(Shape{3, 4})}});

  // Without a projection the latents cannot become an embedding, so the load fails with
  // InvalidData and names the file.
  auto no_proj = load_voice_emb(path, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_proj.has_value());
  EXPECT_EQ(no_proj.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(no_proj.error().to_string(),
            description(path) +
                " holds `speaker_wavs` latents, but this checkpoint has no speaker projection "
                "(`flow_lm.speaker_proj_weight`) to turn them into a voice embedding. A GGUF written by an older "
                "`quantize --no-mimi-encoder` dropped it: regenerate the GGUF from the safetensors checkpoint, or use a "
                "precomputed `emb` voice.");

  // A projection taking 16 inputs is refused against 3 stored channels before any multiply.
  auto wrong_width = load_voice_emb(path, std::nullopt, ramp(Shape{5, 16}));
  ASSERT_FALSE(wrong_width.has_value());
  EXPECT_EQ(wrong_width.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(wrong_width.error().to_string(),
            "`speaker_wavs` in " + description(path) + " has 3 channels but the speaker projection takes 16");
}

TEST(LoadVoiceEmb, TensorChoice) {
  TempDir dir;
  const Tensor emb = ramp(Shape{1, 2, 4}, 7.0f);
  // emb wins over latents and needs no projection.
  auto both = load_voice_emb(write_voice(dir, "both.safetensors", {{"speaker_wavs", ramp(Shape{3, 4})}, {"emb", emb}}),
                             std::nullopt, std::nullopt);
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  EXPECT_EQ(both->to_vec(), emb.to_vec());

  // Neither: the first name in byte order, whatever the file's order.
  const Tensor first = ramp(Shape{2, 4}, 100.0f);
  // Byte order puts uppercase before lowercase, so "Voice" precedes "voice" and "z"; it is written
  // second yet chosen.
  auto other = load_voice_emb(
      write_voice(dir, "other.safetensors", {{"voice", ramp(Shape{2, 4})}, {"Voice", first}, {"z", ramp(Shape{1})}}),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ(other->shape(), (Shape{1, 2, 4}));
  EXPECT_EQ(other->to_vec(), first.to_vec());

  // A file with no tensors opens but leaves no name to choose.
  const auto empty = write_voice(dir, "empty.safetensors", {});
  auto none = load_voice_emb(empty, std::nullopt, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(none.error().to_string(), "no tensors found in " + description(empty));
}

TEST(LoadVoiceEmb, ModelExtIsCheckedAgainstTheAcceptedList) {
  using List = std::optional<std::vector<std::string>>;
  const struct {
    std::string_view label;
    std::optional<std::string> model_ext;
    List accepted;
    std::optional<std::string> refusal;
  } cases[] = {
      {"no list: never read", "anything", std::nullopt, std::nullopt},
      {"empty list refuses a declared text", "v2", List{std::vector<std::string>{}},
       "voice embedding model_ext 'v2' is not one of config embeddings_ext []"},
      {"empty list accepts a file without one", std::nullopt, List{std::vector<std::string>{}}, std::nullopt},
      {"listed", "b", List{std::vector<std::string>{"a", "b"}}, std::nullopt},
      {"not listed, compared exactly", "B", List{std::vector<std::string>{"a", "b\"c"}},
       "voice embedding model_ext 'B' is not one of config embeddings_ext [\"a\", \"b\\\"c\"]"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    // A format entry is always present, so the header has metadata even in cases without
    // model_ext.
    std::vector<std::pair<std::string, std::string>> meta{{"format", "pt"}};
    if (c.model_ext) meta.emplace_back("model_ext", *c.model_ext);
    const auto path = write_voice(dir, "m.safetensors", {{"emb", ramp(Shape{2, 4})}}, meta);
    // Capture collects trace events during the load, so the model_ext event can be counted per
    // case.
    base::trace::Capture capture;
    auto emb = load_voice_emb(path, c.accepted, std::nullopt);
    if (c.refusal) {
      ASSERT_FALSE(emb.has_value());
      EXPECT_EQ(emb.error().kind(), Error::Kind::InvalidData);
      EXPECT_EQ(emb.error().to_string(), *c.refusal);
    } else {
      EXPECT_TRUE(emb.has_value()) << emb.error().to_string();
    }
    const auto events = capture.events("vtts::loader");
    // The event appears only when a list is given and the file declares model_ext, accepted or
    // not; without a list the header is never read.
    if (c.model_ext && c.accepted) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, "voice embedding model_ext from metadata");
      ASSERT_EQ(events[0].fields.size(), 1u);
      EXPECT_EQ(events[0].fields[0].name, "voice_model_ext");
      EXPECT_EQ(events[0].fields[0].value, *c.model_ext);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(LoadVoiceEmb, ShapeFaultIsReportedBeforeModelExt) {
  TempDir dir;
  const auto path = write_voice(dir, "m.safetensors", {{"emb", ramp(Shape{4})}}, {{"model_ext", "x"}});
  // An empty list would refuse model_ext "x", but the rank-1 shape fault is found first and is the
  // one returned.
  auto emb = load_voice_emb(path, std::vector<std::string>{}, std::nullopt);
  ASSERT_FALSE(emb.has_value());
  EXPECT_NE(emb.error().to_string().find("expected two or three dimensions"), std::string::npos);
}

TEST(LoadVoiceEmb, UnreadableAndCraftedFiles) {
  TempDir dir;
  auto missing = load_voice_emb(dir / "missing.safetensors", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  ASSERT_EQ(missing.error().kind(), Error::Kind::Io);
  EXPECT_EQ(missing.error().get<Error::Io>()->error.category(), tensor::IoCategory::NotFound);

  // Prefixes the JSON with its length copied from a uint64_t, forming the 8-byte field the loader
  // reads.
  auto header = [](std::string_view json) {
    std::string out(8, '\0');
    const uint64_t n = json.size();
    std::memcpy(out.data(), &n, 8);
    return out + std::string(json);
  };
  const struct {
    std::string_view label;
    std::string bytes;
  } crafted[] = {
      {"shorter than the length field", "abc"},
      {"length past the end", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f{}", 10)},
      {"header not JSON", header("{\"emb\": ")},
      {"offsets past the end", header(R"({"emb":{"dtype":"F32","shape":[1,2],"data_offsets":[0,8]}})")},
      {"shape product overflows",
       header(R"({"emb":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,0]}})") + "xxxxxxxx"},
      {"size disagrees with the shape", header(R"({"emb":{"dtype":"F32","shape":[1,3],"data_offsets":[0,8]}})") +
                                            std::string(8, '\0')},
      {"unknown dtype", header(R"({"emb":{"dtype":"F99","shape":[1,1],"data_offsets":[0,4]}})") + "abcd"},
  };
  // Every crafted file must fail inside the weight store with a Tensor error, so the empty
  // accepted list is never consulted.
  for (const auto& c : crafted) {
    SCOPED_TRACE(std::string(c.label));
    const auto path = dir.write("bad.safetensors", c.bytes);
    auto emb = load_voice_emb(path, std::vector<std::string>{}, std::nullopt);
    ASSERT_FALSE(emb.has_value());
    EXPECT_EQ(emb.error().kind(), Error::Kind::Tensor) << emb.error().to_string();
  }
}

TEST(CheckModelExt, HeaderForms) {
  const struct {
    std::string_view header;
    bool ok;
  } cases[] = {
      {R"({"__metadata__":{"model_ext":"a"}})", true},
      {R"({"__metadata__":{"model_ext":"z"}})", false},
      {R"({"__metadata__":{"model_ext":3}})", true},
      {R"({"__metadata__":{"model_ext":null}})", true},
      {R"({"__metadata__":"text"})", true},
      {R"({"__metadata__":{"other":"z"}})", true},
      {R"([1, 2])", true},
      {R"("a string")", true},
      // a repeated key counts by its last occurrence
      {R"({"__metadata__":{"model_ext":"z","model_ext":"a"}})", true},
      {R"({"__metadata__":{"model_ext":"a"},"__metadata__":{"model_ext":"z"}})", false},
      {R"({"__metadata__":{"model_ext":"z"},"__metadata__":{}})", true},
  };
  // Only "a" is accepted, so a case fails only when the last model_ext read is the string "z".
  const std::vector<std::string> accepted{"a"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    auto r = check_model_ext(bytes_of(c.header), "voice file x", accepted);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
  }
}

TEST(CheckModelExt, UnparsableHeader) {
  // Empty text, an unclosed object, trailing text after a value and single-quoted keys all fail to
  // parse.
  for (std::string_view header : {"", "{", R"({"a":1} x)", "{'a':1}"}) {
    SCOPED_TRACE(std::string(header));
    // An empty accepted list is enough, since parsing fails before the list is consulted.
    auto r = check_model_ext(bytes_of(header), "voice file x", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidData);
    EXPECT_TRUE(r.error().to_string().starts_with("cannot parse safetensors header of voice file x: "))
        << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
  }
}

TEST(ReadSafetensorsHeader, LengthLimitAndShortFiles) {
  TempDir dir;
  // body sets how many bytes follow the length field, independently of the length n the field
  // declares.
  auto with_length = [&](std::string_view name, uint64_t n, uint64_t body) {
    std::string length(8, '\0');
    std::memcpy(length.data(), &n, 8);
    const auto path = dir.write(name, length);
    std::filesystem::resize_file(path, 8 + body);  // sparse: zeros cost nothing on disk
    return path;
  };

  // A length exactly at the limit is accepted and read in full, 100 MiB of zeros.
  const auto at_limit = with_length("limit.safetensors", safetensors_header_max_bytes, safetensors_header_max_bytes);
  auto read = read_safetensors_header(at_limit);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->size(), safetensors_header_max_bytes);

  // One byte over the limit is refused for its declared length, though only 16 bytes follow.
  const auto over = with_length("over.safetensors", safetensors_header_max_bytes + 1, 16);
  auto refused = read_safetensors_header(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(refused.error().to_string(), over.string() + " does not look like a safetensors file");

  // A zero length reads nothing and returns an empty header.
  auto empty = read_safetensors_header(with_length("empty.safetensors", 0, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const struct {
    std::string_view label;
    std::filesystem::path path;
    tensor::IoCategory category;
  } io_faults[] = {
      {"missing", dir / "missing", tensor::IoCategory::NotFound},
      {"7 bytes", dir.write("short", "1234567"), tensor::IoCategory::UnexpectedEof},
      {"ends early", with_length("early", 100, 99), tensor::IoCategory::UnexpectedEof},
      {"a folder", dir.path(), tensor::IoCategory::Other},
  };
  // A missing file, a file shorter than the length field, a body one byte short of its length and
  // a directory each fail with an Io error; the directory's category is not checked.
  for (const auto& c : io_faults) {
    SCOPED_TRACE(std::string(c.label));
    auto r = read_safetensors_header(c.path);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), Error::Kind::Io);
    if (c.category != tensor::IoCategory::Other) {
      EXPECT_EQ(r.error().get<Error::Io>()->error.category(), c.category);
    }
  }
}

TEST(SafetensorsHeaderFromBytes, BoundsOfTheLengthField) {
  auto file = [](uint64_t n, std::string_view rest) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &n, 8);
    return out + std::string(rest);
  };
  const struct {
    std::string_view label;
    std::string bytes;
    std::optional<std::string_view> want;
  } cases[] = {
      {"7 bytes", std::string(7, '\0'), std::nullopt},
      {"empty header", file(0, ""), ""},
      {"header and data", file(2, "{}data"), "{}"},
      {"one past the end", file(3, "{}"), std::nullopt},
      {"largest length", file(UINT64_MAX, "{}"), std::nullopt},
      {"length that wraps with 8", file(UINT64_MAX - 7, "{}"), std::nullopt},
  };
  // A length equal to the bytes after the field is accepted; one more, the maximum, or one that
  // would wrap when 8 is added is refused with the same message.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    auto r = safetensors_header_from_bytes(bytes_of(c.bytes), "voice file v");
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // The returned span is compared as text, so a file holding "{}data" yields just "{}".
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()), *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidData);
      EXPECT_EQ(r.error().to_string(), "voice file v does not look like a safetensors file");
    }
  }
}

// A [3, 4] tensor has no batch axis and fails inside the tensor operations, hence the Tensor kind
// and not InvalidData.
TEST(ProjectLatents, NeedsThreeDimensions) {
  auto r = project_latents(ramp(Shape{3, 4}), "the voice latents", ramp(Shape{5, 3}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Tensor);
}

}  // namespace
}  // namespace vtts::loader
