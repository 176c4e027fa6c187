#include "speechd_module/message_markup.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "speech_core/speech_request.hpp"

namespace speechd_module {
namespace {

struct Piece {
  std::string markup;
  bool hasText;
  std::optional<std::string> mark;
};

TEST(MessageMarkup, CutsAtMarksKeepingEveryPieceAWholeDocument) {
  struct {
    std::string_view name, in, prosody;
    std::vector<Piece> want;
  } cases[] = {
      {"the server's sentence marks",
       R"(<speak>Hello world.<mark name="__spd_0"/> This is a test.</speak>)",
       "",
       {{"<speak>Hello world.</speak>", true, "__spd_0"}, {"<speak> This is a test.</speak>", true, {}}}},
      {"open elements are closed and reopened with their attributes",
       R"(<speak><p xml:lang="en">A &amp; <s>b<mark name="m"/>c</s></p></speak>)",
       "",
       {{R"(<speak><p xml:lang="en">A &amp; <s>b</s></p></speak>)", true, "m"},
        {R"(<speak><p xml:lang="en"><s>c</s></p></speak>)", true, {}}}},
      {"marks at both ends leave pieces without text",
       R"(<speak><mark name="a"/>Hi<MARK name="b"></MARK></speak>)",
       "",
       {{"<speak></speak>", false, "a"}, {"<speak>Hi</speak>", true, "b"}, {"<speak></speak>", false, {}}}},
      {"a mark without a name marks nothing", "<speak>A<mark/>B</speak>", "", {{"<speak>AB</speak>", true, {}}}},
      {"CDATA is not text to the provider", "<speak><![CDATA[x]]><mark name=\"m\"/> </speak>", "",
       {{"<speak></speak>", false, "m"}, {"<speak> </speak>", false, {}}}},
      {"settings wrap every piece's content",
       R"(<speak>A<mark name="m"/>B</speak>)",
       R"(rate="2.0000")",
       {{R"(<speak><prosody rate="2.0000">A</prosody></speak>)", true, "m"},
        {R"(<speak><prosody rate="2.0000">B</prosody></speak>)", true, {}}}},
      {"no marks, no settings: as it is", "<speak>A <b>B</b></speak>", "", {{"<speak>A <b>B</b></speak>", true, {}}}},
      {"a document that does not parse: as it is", "<speak>A<mark name='m'/>", "rate=\"2\"",
       {{"<speak>A<mark name='m'/>", true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = splitMarkup(c.in, c.prosody);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].markup, c.want[i].markup) << i;
      EXPECT_EQ(got[i].hasText, c.want[i].hasText) << i;
      EXPECT_EQ(got[i].mark, c.want[i].mark) << i;
    }
  }
}

// The attributes as the provider reads them: the factors the mapping promises.
TEST(MessageMarkup, ServerSettingsBecomeTheProvidersFactors) {
  struct {
    VoiceSettings in;
    float rate, pitch, volume;
  } cases[] = {
      {{0, 0, 100}, 1, 1, 1},
      {{100, 100, -100}, 3, 2, 0},
      {{-100, -100, 0}, 0.5f, 0.5f, 0.5f},
      {{50, 50, 50}, std::sqrt(3.0f), std::sqrt(2.0f), 0.75f},
      {{-50, -25, -50}, std::sqrt(0.5f), std::pow(2.0f, -0.25f), 0.25f},
      {{400, -400, 400}, 3, 0.5f, 1},
  };
  for (const auto& c : cases) {
    const auto attributes = prosodyAttributes(c.in);
    SCOPED_TRACE(attributes);
    EXPECT_EQ(attributes.empty(), c.in.rate == 0 && c.in.pitch == 0 && c.in.volume == 100);
    const auto pieces = splitMarkup("<speak>Hi</speak>", attributes);
    ASSERT_EQ(pieces.size(), 1u);
    const auto request = speech_core::SpeechRequest::parse(pieces[0].markup);
    EXPECT_EQ(request.text, "Hi");
    EXPECT_NEAR(request.rate, c.rate, 1e-3);
    EXPECT_NEAR(request.pitch, c.pitch, 1e-3);
    EXPECT_NEAR(request.volume, c.volume, 1e-3);
  }
}

TEST(MessageMarkup, TheMessagesOwnProsodyOverridesTheSettings) {
  const auto pieces =
      splitMarkup(R"(<speak><prosody rate="50%">Slow</prosody></speak>)", prosodyAttributes({100, 0, 100}));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_NEAR(speech_core::SpeechRequest::parse(pieces[0].markup).rate, 0.5f, 1e-6);
}

}  // namespace
}  // namespace speechd_module
