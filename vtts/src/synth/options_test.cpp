/*
 * Tests resolve(): unset options yield the defaults, every set option wins, a guidance coefficient
 * of 1.0 turns guidance off, and bad temperatures, coefficients and post chains are refused with
 * their exact messages. Most tests run a table of cases, each labelled with SCOPED_TRACE so a
 * failure names its case.
 */
#include "synth/options.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vtts::synth;
using vtts::comp::GainConfig;
using vtts::comp::LimiterConfig;
using vtts::comp::ModuleConfig;
using Kind = vtts::Error::Kind;

// Every field is set, and the chain has two stages, so an option that replaces any field changes
// the result visibly.
Defaults two_stage_defaults() {
  return Defaults{
      .voice = "alba",
      .modules = {GainConfig{-3.0f}, LimiterConfig{3.0f, -1.0f, 100.0f}},
      .seed = 42,
      .max_tokens = 50,
      .temperature = 0.7f,
      .cfg_coef = 2.0f,
  };
}

TEST(Resolve, UnsetOptionsGiveTheDefaults) {
  const Defaults d = two_stage_defaults();
  auto r = resolve(d, SpeechOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, d);

  Defaults one = d;
  one.cfg_coef = 1.0f;
  auto off = resolve(one, SpeechOptions{});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->cfg_coef);
  // Putting 1.0 back makes the record equal to the input, which shows that clearing the
  // coefficient changed nothing else.
  off->cfg_coef = 1.0f;
  EXPECT_EQ(*off, one);  // nothing else changed

  Defaults no_voice = d;
  no_voice.voice.reset();
  EXPECT_FALSE(resolve(no_voice, SpeechOptions{})->voice);
}

TEST(Resolve, EverySetOptionWins) {
  const SpeechOptions o{
      .voice = "marius",
      .modules = std::vector<ModuleConfig>{},
      .seed = 7,
      .max_tokens = 12,
      .temperature = 0.3f,
      .cfg_coef = 1.5f,
  };
  auto r = resolve(two_stage_defaults(), o);
  ASSERT_TRUE(r);
  // The call's empty module list replaces the two-stage default chain whole; it does not fall back
  // to it.
  EXPECT_EQ(*r, (Defaults{"marius", {}, 7, 12, 0.3f, 1.5f}));
}

TEST(Resolve, GuidanceCoefficient) {
  struct Case {
    std::optional<float> def, opt, want;
  } cases[] = {
      {2.0f, 1.0f, std::nullopt},  // an option of 1.0 switches a default off
      {std::nullopt, 1.5f, 1.5f},
      {std::nullopt, std::nullopt, std::nullopt},
      {1.0f, std::nullopt, std::nullopt},
      {1.0f, 3.0f, 3.0f},
      {-2.0f, std::nullopt, -2.0f},
  };
  for (const auto& c : cases) {
    // An unset side prints as -99 in the trace.
    SCOPED_TRACE(testing::Message() << c.def.value_or(-99) << " " << c.opt.value_or(-99));
    Defaults d = two_stage_defaults();
    d.cfg_coef = c.def;
    SpeechOptions o;
    o.cfg_coef = c.opt;
    auto r = resolve(d, o);
    ASSERT_TRUE(r);
    // The case with default 1.0 and option 3.0 shows a 1.0 default does not block a set
    // coefficient; a negative default such as -2.0 is kept, since only 1.0 and non-finite values
    // are special.
    EXPECT_EQ(r->cfg_coef, c.want);
  }
}

TEST(Resolve, TemperatureMustBeNonNegative) {
  struct Case {
    float def;
    std::optional<float> opt;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {0.7f, -0.5f, "temperature must be >= 0, got -0.5"},
      {-1.0f, std::nullopt, "temperature must be >= 0, got -1"},
      {0.7f, NAN, "temperature must be >= 0, got NaN"},
      {0.7f, -INFINITY, "temperature must be >= 0, got -inf"},
      {-1.0f, 0.0f, ""},
      {0.7f, -0.0f, ""},
      {0.7f, INFINITY, ""},  // refused later, by the noise source
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Defaults d = two_stage_defaults();
    d.temperature = c.def;
    SpeechOptions o;
    o.temperature = c.opt;
    auto r = resolve(d, o);
    // Every accepted case sets the option, so dereferencing c.opt is valid here.
    if (c.message.empty()) {
      ASSERT_TRUE(r);
      // Comparing with == alone cannot tell -0.0 from 0.0, so the sign bit is checked too: the
      // -0.0 option must come back as -0.0.
      EXPECT_EQ(std::signbit(r->temperature), std::signbit(*c.opt));
      EXPECT_EQ(r->temperature, *c.opt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

TEST(Resolve, RefusesValuesThatWouldMakeNaNAudio) {
  struct Case {
    SpeechOptions o;
    std::string_view message;
  } cases[] = {
      {{.cfg_coef = NAN}, "cfg_coef must be a finite number, got NaN"},
      {{.cfg_coef = INFINITY}, "cfg_coef must be a finite number, got inf"},
      {{.modules = std::vector<ModuleConfig>{GainConfig{0.0f}, LimiterConfig{3.0f, -1.0f, NAN}}},
       "post chain stage 1: limiter release_ms must be a finite number, got NaN"},
      {{.modules = std::vector<ModuleConfig>{LimiterConfig{5000.0f, -1.0f, 100.0f}}},
       "post chain stage 0: limiter lookahead_ms is 5000; a lookahead may be at most 1000 ms"},
  };
  // Stage numbers in the messages count from 0: the NaN release in the second module is reported
  // as stage 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = resolve(two_stage_defaults(), c.o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // A bad default chain is refused too, unless the call replaces it.
  Defaults d = two_stage_defaults();
  d.modules = {GainConfig{NAN}};
  EXPECT_FALSE(resolve(d, SpeechOptions{}));
  EXPECT_TRUE(resolve(d, SpeechOptions{.modules = std::vector<ModuleConfig>{}}));
}

}  // namespace
