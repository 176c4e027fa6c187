/*
 * Checks how Quant and DeviceKind parse text and which device each quantization allows, and how
 * SynthBuilder hands out its tokenizer. The parsing tests run tables of accepted and refused
 * strings and compare both the parsed value and the exact error text. The tokenizer tests show
 * that take_tokenizer gives out a tokenizer passed to SynthBuilder::tokenizer first and only then
 * opens tokenizer_file. They also show that replacing or taking that tokenizer destroys the
 * earlier one at once.
 */
#include "synth/builder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "synth/quant.hpp"
#include "testing/fake_tokenizers.hpp"

namespace vtts::synth {
namespace {

// Parsing trims ASCII and Unicode white space (a no-break space and an em space here) and ignores
// case. It also takes aliases: "none" for f32, and the bare bit counts "q8", "q5" and "q4" for the
// _0 variants.
TEST(Quant, ParsesCanonicalNamesAndAliasesAfterTrimmingAndLowerCasing) {
  const struct {
    std::string_view text;
    Quant want;
  } cases[] = {
      {"f32", Quant::F32},   {"none", Quant::F32},  {"NONE", Quant::F32},      {" Q8_0 ", Quant::Q8_0},
      {"q8", Quant::Q8_0},   {"q8_1", Quant::Q8_1}, {"Q8K", Quant::Q8K},       {"q6k", Quant::Q6K},
      {"q5_0", Quant::Q5_0}, {"q5", Quant::Q5_0},   {"q5_1", Quant::Q5_1},     {"q5k", Quant::Q5K},
      {"q4_0", Quant::Q4_0}, {"q4", Quant::Q4_0},   {"q4_1", Quant::Q4_1},     {"\tq4k\n", Quant::Q4K},
      {"\u00A0q4k\u2003", Quant::Q4K},  // Unicode white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = Quant::from_str(c.text);
    ASSERT_TRUE(q.has_value()) << q.error().to_string();
    EXPECT_EQ(q->value(), c.want.value());
  }
  // "q6" has no alias, since only q6k exists, and "q4_k" mixes both spellings. The error quotes
  // the input untrimmed, so " q6 " keeps its spaces, and lists the eleven canonical names.
  for (std::string_view bad : {"q6", "q8k_0", " q6 ", "", "f16", "q4_k"}) {
    SCOPED_TRACE(bad);
    auto q = Quant::from_str(bad);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind(), Error::Kind::InvalidArgument);
    EXPECT_EQ(q.error().to_string(),
              "unsupported quantization '" + std::string(bad) +
                  "'; expected one of f32, q8_0, q8_1, q8k, q6k, q5_0, q5_1, q5k, q4_0, q4_1, q4k");
  }
}

// The names array must follow Quant::Value order, because index i is cast to a Value. The weight
// type derived from each Quant must print the same canonical name.
TEST(Quant, CanonicalNamesRoundTripInValueOrder) {
  const std::string_view names[] = {"f32", "q8_0", "q8_1", "q8k", "q6k", "q5_0", "q5_1", "q5k", "q4_0", "q4_1", "q4k"};
  // Quant::count must equal the eleven names listed, since names[i] is read for every value.
  for (std::size_t i = 0; i < Quant::count; ++i) {
    const Quant q(static_cast<Quant::Value>(i));
    EXPECT_EQ(q.to_string(), names[i]);
    EXPECT_EQ(Quant::from_str(names[i])->value(), q.value());
    EXPECT_EQ(weight_type::to_string(q.weight_type()), names[i]);
  }
}

// Case is ignored and leading white space is trimmed, while debug_string gives the capitalised
// variant name whatever the input's case.
TEST(DeviceKind, ParsesTheFiveDevicesAndNamesTheTextAsPassed) {
  const struct {
    std::string_view text;
    DeviceKind want;
    std::string_view debug;
  } cases[] = {
      {"auto", DeviceKind::Auto, "Auto"},     {"CPU", DeviceKind::Cpu, "Cpu"},
      {"cuda", DeviceKind::Cuda, "Cuda"},     {"Vulkan", DeviceKind::Vulkan, "Vulkan"},
      {" Metal", DeviceKind::Metal, "Metal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = DeviceKind::from_str(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->value(), c.want.value());
    EXPECT_EQ(d->debug_string(), c.debug);
  }
  // "cpu0" shows that no suffix is tolerated, and " mps " names no device at all. The message
  // quotes each input as passed.
  for (std::string_view bad : {"gpu", "", "cpu0", " mps "}) {
    SCOPED_TRACE(bad);
    auto d = DeviceKind::from_str(bad);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), Error::Kind::InvalidArgument);
    EXPECT_EQ(d.error().to_string(),
              "unknown device '" + std::string(bad) + "'; expected auto, cpu, cuda, vulkan or metal");
  }
}

// Auto and Cpu pass for every quantization. For another device, a non-f32 quantization is refused
// as CPU-only before the device's availability is checked. f32 reaches the availability check,
// which lists cpu as the only device in this build.
TEST(Quant, CheckDeviceAcceptsOnlyTheCpuAndSaysWhy) {
  for (std::size_t i = 0; i < Quant::count; ++i) {
    const Quant q(static_cast<Quant::Value>(i));
    SCOPED_TRACE(q.to_string());
    EXPECT_TRUE(Quant::check_device(q, DeviceKind::Auto).has_value());
    EXPECT_TRUE(Quant::check_device(q, DeviceKind::Cpu).has_value());
  }
  const struct {
    Quant quant;
    DeviceKind device;
    std::string_view message;
  } refused[] = {
      {Quant::Q4K, DeviceKind::Cuda, "quantization (q4k) is CPU-only, but the selected device is Cuda"},
      {Quant::Q8_0, DeviceKind::Vulkan, "quantization (q8_0) is CPU-only, but the selected device is Vulkan"},
      {Quant::F32, DeviceKind::Metal, "device 'metal' is not available in this build; available devices: cpu"},
      {Quant::F32, DeviceKind::Cuda, "device 'cuda' is not available in this build; available devices: cpu"},
      {Quant::F32, DeviceKind::Vulkan, "device 'vulkan' is not available in this build; available devices: cpu"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto r = Quant::check_device(c.quant, c.device);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Unsupported);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// Records its own destruction.
class TrackedTokenizer final : public Tokenizer {
 public:
  // Keeps a reference, so the flag must outlive the tokenizer. The destructor sets the flag, which
  // lets a test see exactly when the builder releases it.
  explicit TrackedTokenizer(bool& destroyed) : destroyed_(destroyed) {}
  ~TrackedTokenizer() override { destroyed_ = true; }
  // Both methods return empty results; only the destruction matters to these tests.
  std::expected<std::vector<uint32_t>, tensor::Error> encode(std::string_view) const override { return {}; }
  std::expected<std::string, tensor::Error> decode(std::span<const uint32_t>) const override { return {}; }

 private:
  bool& destroyed_;
};

// VTTS_SOURCE_DIR comes from the build, so the checked-in unigram tokenizer is found wherever the
// test runs.
const std::filesystem::path unigram = std::filesystem::path(VTTS_SOURCE_DIR) / "tokenizers" / "testdata" / "unigram.json";

TEST(SynthBuilder, TakeTokenizerPrefersTheHandedOverOneThenTheFile) {
  // Both set: the tokenizer wins and the (unreadable) file is never opened.
  SynthBuilder both;
  both.tokenizer_file = "/no/such/tokenizer.json";
  auto* handed = new testing::CharTokenizer();
  // tokenizer() consumes the builder and returns it, so the result is assigned back to the same
  // variable.
  both = std::move(both).tokenizer(std::unique_ptr<Tokenizer>(handed));
  auto first = both.take_tokenizer();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Pointer equality shows the very object passed in is handed back.
  EXPECT_EQ(first->get(), handed);
  // Taken out: the next call falls back to the file, whose failure is a Tensor error.
  auto second = both.take_tokenizer();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), Error::Kind::Tensor);
  EXPECT_NE(second.error().to_string().find("/no/such/tokenizer.json"), std::string::npos)
      << second.error().to_string();

  SynthBuilder from_file;
  from_file.tokenizer_file = unigram;
  auto opened = from_file.take_tokenizer();
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto ids = (*opened)->encode("hello world");
  ASSERT_TRUE(ids.has_value());
  EXPECT_FALSE(ids->empty());

  // With neither a tokenizer nor a file, the error kind is Unsupported rather than Tensor.
  SynthBuilder neither;
  auto none = neither.take_tokenizer();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Error::Kind::Unsupported);
  const std::string message =
      "no tokenizer available: no `tokenizer.json` was found beside the checkpoint, and none was passed to "
      "SynthBuilder::tokenizer or SynthBuilder::tokenizer_file.";
  EXPECT_EQ(message.size(), 156u);
  EXPECT_EQ(none.error().to_string(), message);
}

TEST(SynthBuilder, SettingATokenizerAgainReleasesTheFirst) {
  bool first_gone = false, second_gone = false;
  SynthBuilder b;
  b = std::move(b).tokenizer(std::make_unique<TrackedTokenizer>(first_gone));
  EXPECT_FALSE(first_gone);
  // The first tokenizer is destroyed as soon as it is replaced, not when the builder goes away.
  b = std::move(b).tokenizer(std::make_unique<TrackedTokenizer>(second_gone));
  EXPECT_TRUE(first_gone);
  EXPECT_FALSE(second_gone);
  {
    // The taken unique_ptr is the only owner left, so leaving this scope destroys the second
    // tokenizer.
    auto taken = b.take_tokenizer();
    ASSERT_TRUE(taken.has_value());
  }
  EXPECT_TRUE(second_gone);
}

}  // namespace
}  // namespace vtts::synth
