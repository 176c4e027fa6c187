/*
 * Tests the engine layer: parse_bundle's messages and saturation, plan's chunk limits,
 * copy_finite, voice loading and naming in a scratch folder, then Engine and the C vtts_new on a
 * model folder written once per suite. ExportedEngine's variant gives a test its own changeable
 * copy of that folder; the speaking tests count blocks through Blocks sinks and compare them with
 * plan's own chunking of the same text.
 */
#include "coreml.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "export/test_model.hpp"
#include "tensor/weight_writer.hpp"
#include "testing/fake_tokenizers.hpp"
#include "tok.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "vtts.h"

namespace vtts_ffi::coreml {
namespace {

namespace fs = std::filesystem;

// ---- bundle.json ----

constexpr std::string_view kDims = R"("dims": {"d": 32, "heads": 2, "layers": 2, "ff": 64, "ldim": 32,
                                            "flow_d": 16, "flow_blocks": 1})";
// With kDims and a ctx entry these make every required key; cases drop or alter one to reach a
// given message.
constexpr std::string_view kTop = R"("prefill_len": 8, "mimi_window": 24, "max_frames": 20,
                                     "eos_threshold": -4.0, "temperature": 0.5)";

// ctx is passed as key and value together so a case can omit, misplace or mistype it; extra is
// appended after it and must begin with a comma.
std::string bundle_with(std::string_view ctx, std::string_view extra = "") {
  return fmt::format("{{{}, {}, {}{}}}", kDims, kTop, ctx, extra);
}

TEST(BundleJson, RefusesMissingKeysByTheirBareName) {
  struct Case {
    // The cases run in the parser's key order: ctx inside dims still counts as missing because ctx
    // is read only from the top level, and an array dims or an array document fails at the first
    // dims key, d.
    std::string json, want;
  } cases[] = {
      {bundle_with(R"("ctx": "40")"), "bundle.json has no ctx"},  // digits in a string are no number
      {bundle_with(R"("other": 1)"), "bundle.json has no ctx"},
      {fmt::format(R"({{"dims": {{"d": 32, "heads": 2, "layers": 2, "ff": 64, "ldim": 32, "flow_d": 16,
                       "flow_blocks": 1, "ctx": 40}}, {}}})", kTop), "bundle.json has no ctx"},
      {fmt::format(R"({{{}, "ctx": 40}})", kTop), "bundle.json has no d"},
      {fmt::format(R"({{"dims": [32], {}, "ctx": 40}})", kTop), "bundle.json has no d"},
      {fmt::format(R"({{"dims": {{"d": 32}}, {}, "ctx": 40}})", kTop), "bundle.json has no heads"},
      {fmt::format(R"({{{}, "ctx": 40, "prefill_len": 8}})", kDims), "bundle.json has no mimi_window"},
      {fmt::format(R"({{{}, "ctx": 40, "prefill_len": 8, "mimi_window": 24, "max_frames": 20,
                       "eos_threshold": null, "temperature": 0.5}})", kDims), "bundle.json has no eos_threshold"},
      {"[1, 2]", "bundle.json has no d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto b = parse_bundle(c.json);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.want);
  }
  // Truncated JSON fails in the parser, so the message carries the library's detail after the
  // prefix, hence longer than 20 characters.
  auto broken = parse_bundle("{\"dims\": ");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("bundle.json: ")) << broken.error();
  EXPECT_GT(broken.error().size(), 20u);
}

TEST(BundleJson, NumbersSaturateIntoTheirTypes) {
  struct Case {
    std::string_view ctx;
    std::size_t want;
  } cases[] = {
      {"250.9", 250},
      {"-3", 0},
      {"-0.5", 0},
      {"1e30", std::numeric_limits<std::size_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::size_t>::max()},
      {"40", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctx);
    // Only ctx varies, so each case shows one conversion: fractions truncate, negatives give 0 and
    // anything past the range gives the maximum.
    auto b = parse_bundle(bundle_with(fmt::format(R"("ctx": {})", c.ctx)));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->config.ctx, c.want);
  }
  // The remaining fields take the kDims and kTop values; seed is 0 and accelerate false because
  // only Engine::open sets it.
  auto b = parse_bundle(bundle_with(R"("ctx": 40)"));
  ASSERT_TRUE(b);
  const DriverConfig& c = b->config;
  EXPECT_EQ(std::vector<std::size_t>({c.d, c.heads, c.layers, c.ff, c.ldim, c.flow_d, c.flow_blocks, c.prefill_len,
                                      c.mimi_window, c.max_frames}),
            std::vector<std::size_t>({32, 2, 2, 64, 32, 16, 1, 8, 24, 20}));
  EXPECT_EQ(c.eos_threshold, -4.0f);
  EXPECT_EQ(c.temperature, 0.5f);
  EXPECT_EQ(c.seed, 0u);
  EXPECT_FALSE(c.accelerate);
}

TEST(BundleJson, LanguagesAreTheStringElementsInOrder) {
  struct Case {
    std::string_view extra;
    std::vector<std::string> want;
  } cases[] = {
      {R"(, "languages": ["en", 5, "fr", null, "en"])", {"en", "fr", "en"}},
      {R"(, "languages": "en")", {}},
      {"", {}},
      {R"(, "languages": ["xx-unchecked"])", {"xx-unchecked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto b = parse_bundle(bundle_with(R"("ctx": 40)", c.extra));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->languages, c.want);
  }
}

// ---- planning ----

// Five tokens for every character: one character can outgrow a small graph.
class WideTokenizer final : public vtts::Tokenizer {
 public:
  std::expected<std::vector<uint32_t>, tensor::Error> encode(std::string_view text) const override {
    std::vector<uint32_t> ids;
    // Every byte becomes five copies of itself, so a single character is five tokens.
    for (unsigned char c : text) ids.insert(ids.end(), 5, c);
    return ids;
  }
  std::expected<std::string, tensor::Error> decode(std::span<const uint32_t> ids) const override {
    std::string out;
    // Takes every fifth id back, undoing encode.
    for (std::size_t i = 0; i < ids.size(); i += 5) out.push_back(static_cast<char>(ids[i]));
    return out;
  }
};

TEST(Plan, CutsAtWordsPast200TokensButKeepsALongWordUpToThePrefillLength) {
  vtts::testing::CharTokenizer tok;
  const auto off = vtts::preprocess::Normalize::off();
  // A prefill graph of 256 rows: chunks of words are cut to 200 tokens, a
  // single word may use all 256.
  std::string words;
  while (words.size() < 240) words += "abcd ";
  auto cut = plan(tok, words, off, 256);
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_GT(cut->size(), 1u);
  for (const auto& c : *cut) EXPECT_LE(c.tokens.size(), 200u) << c.text;

  // A 230-character word has no word boundary to cut at, so it stays one chunk over 200 but within
  // 256.
  const std::string word(230, 'x');
  auto whole = plan(tok, word, off, 256);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_GT(whole->front().tokens.size(), 200u);
  EXPECT_LE(whole->front().tokens.size(), 256u);

  // Below 200 the prefill length is the limit for both.
  auto small = plan(tok, words, off, 16);
  ASSERT_TRUE(small) << small.error();
  for (const auto& c : *small) EXPECT_LE(c.tokens.size(), 16u) << c.text;
}

TEST(Plan, RefusesACharacterOverThePrefillLength) {
  WideTokenizer tok;
  const auto off = vtts::preprocess::Normalize::off();
  // "a" encodes wider than 4 rows; only the message's ends are checked, leaving the count between
  // them to the planner.
  auto over = plan(tok, "a", off, 4);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("one character is ")) << over.error();
  EXPECT_TRUE(over.error().ends_with(" tokens, over the 4 the model takes")) << over.error();

  // With 64 rows, "a b" fits one chunk.
  auto fits = plan(tok, "a b", off, 64);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), 1u);

  // Whitespace-only text fails in the planner with its own message.
  auto blank = plan(tok, "  \n ", off, 64);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "nothing to synthesize: the text is empty");
}

TEST(CopyFinite, ZeroesOnlyNaNsAndInfinities) {
  const float inf = std::numeric_limits<float>::infinity();
  const float sub = std::numeric_limits<float>::denorm_min();
  const std::vector<float> in = {1.5f, std::nanf(""), -inf, inf, -0.0f, sub, -2.0f};
  // out starts longer and filled with 9s, so the test shows it is replaced, not overwritten in
  // place.
  std::vector<float> out = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  copy_finite(in, out);
  ASSERT_EQ(out.size(), in.size());
  const std::vector<float> want = {1.5f, 0.0f, 0.0f, 0.0f, -0.0f, sub, -2.0f};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i], want[i]) << i;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked separately.
    EXPECT_EQ(std::signbit(out[i]), std::signbit(want[i])) << i;
  }
}

// ---- voices ----

class Scratch : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder with an empty voices folder.
  void SetUp() override { fs::create_directories(dir_ / "voices"); }

  void write_voice(const std::string& name, const tensor::Shape& shape, bool with_conditions = false) {
    tensor::SafetensorsWriter w;
    std::size_t n = 1;
    // The value count is the product of the shape's dimensions; emb holds 0, 1, 2, ... so an
    // element can be checked by its index.
    for (std::size_t s : shape.dims()) n *= s;
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i);
    ASSERT_TRUE(w.add("emb", *tensor::Tensor::from_vec(values, shape)));
    if (with_conditions) {
      ASSERT_TRUE(w.add("conditions", *tensor::Tensor::from_vec({1, 2, 3, 4}, {4})));
    }
    ASSERT_TRUE(w.write(dir_ / "voices" / (name + ".safetensors")));
  }

  ::velmur::testing::TempDir temp_{"vtts-ffi"};
  const fs::path dir_ = temp_.path();
};

TEST_F(Scratch, VoiceRowsAreTheSecondDimensionOfThreeAndTheFirstOtherwise) {
  write_voice("three", {1, 40, 4}, true);
  write_voice("two", {40, 4});
  auto three = load_voice(dir_, "three");
  auto two = load_voice(dir_, "two");
  ASSERT_TRUE(three && two);
  EXPECT_EQ(three->positions, 40u);
  EXPECT_EQ(two->positions, 40u);
  // 1 × 40 × 4 = 160 values, and element 5 holds 5.
  EXPECT_EQ(three->emb.size(), 160u);
  EXPECT_EQ(three->emb[5], 5.0f);
  ASSERT_TRUE(three->conditions);
  EXPECT_EQ(*three->conditions, std::vector<float>({1, 2, 3, 4}));
  EXPECT_FALSE(two->conditions);

  tensor::SafetensorsWriter w;
  ASSERT_TRUE(w.add("other", *tensor::Tensor::from_vec({1}, {1})));
  ASSERT_TRUE(w.write(dir_ / "voices/bare.safetensors"));
  auto bare = load_voice(dir_, "bare");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "voice bare has no `emb` tensor");
  auto missing = load_voice(dir_, "missing");
  ASSERT_FALSE(missing);
  // A missing file reports its full path and the system text.
  EXPECT_EQ(missing.error(), (dir_ / "voices/missing.safetensors").string() + ": No such file or directory");
}

TEST_F(Scratch, VoiceNamesAreSortedStemsAndNamesLeavingTheFolderAreRefused) {
  write_voice("b", {2, 4});
  write_voice("A", {2, 4});
  std::ofstream(dir_ / "voices/notes.txt") << "not a voice";
  // Uppercase sorts before lowercase in byte order, so "A" precedes "b"; notes.txt is not a
  // .safetensors file and is left out.
  EXPECT_EQ(voice_names(dir_), std::vector<std::string>({"A", "b"}));
  EXPECT_TRUE(voice_names(dir_ / "nowhere").empty());

  // A voice file outside voices/ that a climbing name would reach.
  tensor::SafetensorsWriter w;
  ASSERT_TRUE(w.add("emb", *tensor::Tensor::from_vec({1, 2, 3, 4}, {1, 4})));
  ASSERT_TRUE(w.write(dir_ / "outside.safetensors"));
  // The third name holds a NUL at byte 1; the explicit length 16 keeps the bytes after it. Each
  // name is refused by the slash or NUL check before any file is opened.
  const std::string_view names[] = {"../outside", "sub/../../outside", std::string_view("A\0/../../outside", 16)};
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    auto v = load_voice(dir_, name);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().ends_with("is not a file name in the voices folder")) << v.error();
  }
}

// ---- the engine on an exported model folder ----

class ExportedEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<::velmur::testing::TempDir>("vtts-ffi-engine");
    root_ = temp_->path();
    // The model is written once for the whole suite; a failure here leaves every test without a
    // model.
    auto done = vtts::model_export::write_test_model(root_ / "ckpt", model());
    ASSERT_TRUE(done) << done.error();
  }
  static void TearDownTestSuite() { temp_.reset(); }

  static fs::path model() { return root_ / "model"; }

  // A copy of the model folder to change; graphs are linked, not copied.
  fs::path variant(std::string_view name) {
    const fs::path dir = root_ / name;
    // Any copy left by an earlier run is removed first, so a test starts from the model's own
    // files.
    fs::remove_all(dir);
    fs::create_directories(dir / "voices");
    for (const auto& e : fs::directory_iterator(model())) {
      if (e.path().filename() == "voices") continue;
      // Folders are linked and files copied, so a test may change or remove files without touching
      // the shared model; voices is rebuilt holding only alice.
      if (e.is_directory()) fs::create_directory_symlink(e.path(), dir / e.path().filename());
      else fs::copy_file(e.path(), dir / e.path().filename());
    }
    fs::copy_file(model() / "voices/alice.safetensors", dir / "voices/alice.safetensors");
    return dir;
  }

  static inline std::unique_ptr<::velmur::testing::TempDir> temp_;
  static inline fs::path root_;
};

struct Blocks {
  std::size_t calls = 0, samples = 0;
  // 0 never stops.
  std::size_t stop_at = 0;  // answer false on this call (1-based)
  Sink sink() {
    return [this](std::span<const float> b) {
      ++calls;
      samples += b.size();
      // Answers false on exactly call stop_at: stop_at 3 answers true, true, false.
      return stop_at == 0 || calls < stop_at;
    };
  }
};

TEST_F(ExportedEngine, OpensAndChecksInOrder) {
  // The compute unit is checked before the folder is read, so a nonexistent folder still gets this
  // message.
  auto unit = Engine::open(root_ / "nowhere", 1, "en");
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error(), "unknown compute unit 1");
  auto missing = Engine::open(root_ / "nowhere", 2, "en");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bundle.json: No such file or directory");

  // An unsupported language is found only after the tokenizer was read.
  const fs::path no_tok = variant("no-tokenizer");
  fs::remove(no_tok / "tokenizer.json");
  // The language "xx" is invalid too, but the missing tokenizer is reported because it is read
  // first.
  auto tok = Engine::open(no_tok, 0, "xx");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error(), (no_tok / "tokenizer.json").string() + ": No such file or directory");
  // The expected message shows the code trimmed and lowercased before it is refused.
  auto lang = Engine::open(model(), 0, " XX ");
  ASSERT_FALSE(lang);
  EXPECT_EQ(lang.error(), "unsupported language code: xx; expected en, fr, de, es, pt, or none to skip normalization");

  const fs::path empty = variant("no-voices");
  fs::remove(empty / "voices/alice.safetensors");
  auto none = Engine::open(empty, 0, "en");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no voices in the bundle");

  // A malformed voice fails open only when it sorts first.
  const fs::path bad_first = variant("bad-first");
  // "Aa" sorts before "alice" in byte order, so it is loaded as the first voice and open fails.
  std::ofstream(bad_first / "voices/Aa.safetensors") << "not safetensors";
  EXPECT_FALSE(Engine::open(bad_first, 0, "en"));
  const fs::path bad_later = variant("bad-later");
  {
    std::ifstream in(bad_later / "bundle.json");
    auto bundle = nlohmann::json::parse(in);
    // Without languages the engine's code list ends empty; zz sorts after alice, so open succeeds
    // and only set_voice("zz") fails.
    bundle.erase("languages");
    std::ofstream(bad_later / "bundle.json") << bundle.dump();
  }
  std::ofstream(bad_later / "voices/zz.safetensors") << "not safetensors";
  auto later = Engine::open(bad_later, 0, "en");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->voice_names(), std::vector<std::string>({"alice", "zz"}));
  EXPECT_FALSE(later->set_voice("zz"));
  EXPECT_TRUE(later->language_codes().empty());
}

// A model folder whose host weights file was replaced: vtts_new fails with
// the reader's text for the first check the file breaks, and nothing more.
TEST_F(ExportedEngine, CInterfaceNamesTheFaultOfACraftedHostWeightsFile) {
  std::string host;
  {
    std::ifstream in(model() / "host.safetensors", std::ios::binary);
    host.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(host.size(), 8u);
  struct Case {
    const char* what;
    std::string bytes, want;
  } cases[] = {
      {"the first 5 bytes", host.substr(0, 5), "safetensors: header too small"},
      {"16 bytes appended", host + std::string(16, '\0'), "safetensors: incomplete metadata, file not fully covered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = variant("crafted-host");
    std::ofstream(dir / "host.safetensors", std::ios::binary | std::ios::trunc) << c.bytes;
    VttsHandle* h = vtts_new(dir.c_str(), 0, "en");
    EXPECT_EQ(h, nullptr);
    // vtts_free of NULL does nothing; the message of a failed vtts_new is read with NULL on the
    // same thread.
    vtts_free(h);
    const char* error = vtts_last_error(nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string_view(error), c.want);
  }
}

TEST_F(ExportedEngine, SpeaksChunksInOrderAndStopsWhenTheSinkSaysSo) {
  // "none" turns off normalisation, so the planning below sees the same text the engine does.
  auto engine = Engine::open(model(), 0, "none");
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->config().ctx, 40u);
  EXPECT_EQ(engine->config().mimi_window, 24u);

  Blocks blank;
  // Whitespace-only text fails in planning, before any block.
  auto refused = engine->speak(" \t ", blank.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nothing to synthesize: the text is empty");
  EXPECT_EQ(blank.calls, 0u);

  const std::string text = "Hello there. A second sentence. And then a third one.";
  auto tok = vtts::tok::Tok::open(model() / "tokenizer.json");
  ASSERT_TRUE(tok);
  // Planned with a prefill length of 8; re-planning the first chunk's text gives the same single
  // chunk, so speaking it alone runs exactly the whole text's first chunk.
  auto chunks = plan(*tok, text, engine->normalize(), 8);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_GE(chunks->size(), 3u);
  const std::string first = chunks->front().text;
  auto first_chunks = plan(*tok, first, engine->normalize(), 8);
  ASSERT_TRUE(first_chunks);
  ASSERT_EQ(first_chunks->size(), 1u);
  ASSERT_EQ(first_chunks->front().tokens, chunks->front().tokens);

  Blocks one;
  auto only_first = engine->speak(first, one.sink());
  ASSERT_TRUE(only_first) << only_first.error();
  ASSERT_GT(one.calls, 0u);
  EXPECT_EQ(only_first->samples, one.samples);
  EXPECT_GT(only_first->first_audio_ms, 0.0);
  EXPECT_GE(only_first->total_ms, only_first->first_audio_ms);

  Blocks all;
  auto whole = engine->speak(text, all.sink());
  ASSERT_TRUE(whole) << whole.error();
  // The whole text must give more blocks than its first chunk plus one, which the stop test below
  // needs.
  EXPECT_GT(all.calls, one.calls + 1);
  EXPECT_EQ(whole->samples, all.samples);

  // Stop on the second chunk's first block: the chunks after it never run.
  Blocks cut;
  // one.calls + 1 is the first block of the second chunk.
  cut.stop_at = one.calls + 1;
  auto stopped = engine->speak(text, cut.sink());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(cut.calls, one.calls + 1);
  EXPECT_EQ(stopped->samples, cut.samples);
  // The stopped chunk's frames are still counted: one frame beyond the first chunk's.
  EXPECT_EQ(stopped->frames, only_first->frames + 1);

  // Voice and language persist; a climbing name never reaches the disk.
  ASSERT_TRUE(engine->set_language("fr"));
  EXPECT_FALSE(engine->set_language("xx"));
  EXPECT_EQ(engine->normalize(), *vtts::preprocess::Normalize::from_str("fr"));
  // The slash check refuses this name even though the path it names would reach an existing voice.
  auto climb = engine->set_voice("../voices/alice");
  ASSERT_FALSE(climb);
  EXPECT_EQ(climb.error(), "voice name \"../voices/alice\" is not a file name in the voices folder");
  ASSERT_TRUE(engine->set_voice("alice"));
  Blocks again;
  // The engine still speaks with the language and voice set above.
  ASSERT_TRUE(engine->speak(first, again.sink()));
}

}  // namespace
}  // namespace vtts_ffi::coreml
