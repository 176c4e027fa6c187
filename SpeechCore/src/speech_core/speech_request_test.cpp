/*
 * Tests SpeechRequest::parse on several fronts: prosody attribute values against the factors they
 * yield, and the text kept between elements with the spaces added at boundaries. It also covers
 * repeated prosody elements, malformed markup, an entity-expansion bomb and external entities.
 * Most cases wrap an attribute list in one prosody element around "Hi" through prosody().
 */
#include "speech_core/speech_request.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech_core/request_error.hpp"

namespace speech_core {
namespace {

std::string prosody(std::string_view attributes) {
  return "<speak><prosody " + std::string(attributes) + ">Hi</prosody></speak>";
}

TEST(SpeechRequest, PlainConstructionHasUnitFactors) {
  const SpeechRequest r("hello");
  EXPECT_EQ(r.text, "hello");
  EXPECT_EQ(r.rate, 1.0f);
  EXPECT_EQ(r.pitch, 1.0f);
  EXPECT_EQ(r.volume, 1.0f);
}

TEST(SpeechRequest, ProsodyAttributeValues) {
  // Expected factors follow the parser's units. Percent rates divide by 200, unsigned pitch
  // divides by 50, signed pitch is a percent change, and volume divides by 100 or reads decibels.
  // Out-of-range results appear clamped, and unreadable values leave 1.
  struct Case {
    std::string_view attributes;
    float rate, pitch, volume;
  } cases[] = {
      {R"(rate="150%")", 0.75f, 1, 1},
      {R"(rate="50%")", 0.5f, 1, 1},
      {R"(rate="200%")", 1.0f, 1, 1},
      {R"(rate="10")", 3.0f, 1, 1},
      {R"(rate="0.1")", 0.5f, 1, 1},  // below the clamp
      {R"(rate="fast")", 1, 1, 1},
      {R"(rate="1.2.3")", 1, 1, 1},
      {R"(rate="+-5")", 1, 1, 1},
      {R"(rate="½")", 1, 1, 1},      // numeric, but not a decimal digit
      {R"(rate="1,5")", 3.0f, 1, 1},  // the comma is dropped: 15, clamped
      {R"(Rate="2")", 1, 1, 1},       // attribute names are case-sensitive
      {R"(pitch="+2st")", 1, std::pow(2.0f, 2.0f / 12.0f), 1},
      {R"(pitch="-10%")", 1, 0.9f, 1},
      {R"(pitch="100%")", 1, 2.0f, 1},
      {R"(pitch="25%")", 1, 0.5f, 1},
      {R"(pitch="50")", 1, 1.0f, 1},
      {R"(pitch="+24st")", 1, 2.0f, 1},
      {R"(pitch="-24st")", 1, 0.5f, 1},
      {R"(pitch="x-high")", 1, 1, 1},
      {R"(volume="silent")", 1, 1, 0},
      {R"(volume="-6dB")", 1, 1, std::pow(10.0f, -6.0f / 20.0f)},
      {R"(volume="-6DB")", 1, 1, std::pow(10.0f, -6.0f / 20.0f)},
      {R"(volume="+6dB")", 1, 1, 1},
      {R"(volume="50")", 1, 1, 0.5f},
      {R"(volume="-20")", 1, 1, 0},
      {R"(volume="loud")", 1, 1, 1},
      {R"(volume="Silent")", 1, 1, 1},  // only the exact word
      {R"(rate="300%" pitch="-50%" volume="25")", 1.5f, 0.5f, 0.25f},
  };
  // The text must stay "Hi" in every case, so no attribute value reaches the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    const auto r = SpeechRequest::parse(prosody(c.attributes));
    EXPECT_EQ(r.text, "Hi");
    EXPECT_FLOAT_EQ(r.rate, c.rate);
    EXPECT_FLOAT_EQ(r.pitch, c.pitch);
    EXPECT_FLOAT_EQ(r.volume, c.volume);
  }
}

TEST(SpeechRequest, TextAndBoundaries) {
  // A boundary adds one space only when the text so far ends in a non-white character. Elements
  // such as emphasis and say-as join their text directly, and CDATA, comments and processing
  // instructions add nothing.
  struct Case {
    std::string_view markup, text;
  } cases[] = {
      {"<speak>one<break/>two</speak>", "one two"},
      {"<speak>one <break/> two</speak>", "one  two"},  // spaces already there: none added
      {"<speak>one\n<BREAK/>two</speak>", "one\ntwo"},
      {"<speak>one<s>two</s>three</speak>", "one two three"},
      {"<p>first</p>", "first"},                         // no leading, trailing trimmed
      {"<speak><sentence>a</sentence><paragraph>b</paragraph></speak>", "a b"},
      {"<speak>x<emphasis>y</emphasis>z</speak>", "xyz"},  // not a boundary
      {"<speak>a<voice name='v'>b</voice><lang xml:lang='fr'>c</lang></speak>", "a b c"},
      {"<speak>  \t inner   space \n</speak>", "inner   space"},
      {"<speak>a&amp;b &#x263A;</speak>", "a&b \u263A"},
      {"<speak>a<![CDATA[hidden]]><!-- note --><?pi x?>b</speak>", "ab"},
      {"<speak>caf\u00e9\u3000<break/>x</speak>", "caf\u00e9\u3000x"},  // Unicode white space
      {"<speak><say-as interpret-as='digits'>12</say-as></speak>", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(SpeechRequest::parse(c.markup).text, c.text);
  }
}

// Prosody has no scope: each element overwrites the factors. 50% becomes 0.5 after the clamp, then
// 300% sets 1.5, and 'nope' leaves 1.5; volume 10 gives 0.1.
TEST(SpeechRequest, ProsodyElementsOverwriteForTheWholeRequest) {
  const auto r = SpeechRequest::parse(
      "<speak>a<PROSODY rate='50%' volume='10'>b</PROSODY>c"
      "<prosody rate='300%'>d</prosody><prosody rate='nope'/>e</speak>");
  EXPECT_EQ(r.text, "abcde");
  EXPECT_FLOAT_EQ(r.rate, 1.5f);  // last valid setting wins, never restored
  EXPECT_FLOAT_EQ(r.volume, 0.1f);
  EXPECT_FLOAT_EQ(r.pitch, 1.0f);
}

TEST(SpeechRequest, MalformedMarkupThrowsTheParserError) {
  // Empty input and plain text are not documents; the others are an unclosed element, mismatched
  // tags and a repeated attribute.
  for (std::string_view markup : {"", "just plain text", "<speak>open", "<a></b>", "<a x='1' x='2'/>"}) {
    SCOPED_TRACE(markup);
    EXPECT_THROW(SpeechRequest::parse(markup), MarkupError);
  }
}

TEST(SpeechRequest, EntityExpansionBombIsRefused) {
  // Ten levels: l0 is text and each of l1...l9 refers to the previous one ten times, so &l9; would
  // expand to 10^9 copies of l0.
  std::string bomb = "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY l0 'lollollollol'>";
  for (int i = 1; i <= 9; ++i) {
    bomb += fmt::format("<!ENTITY l{} '", i);
    for (int j = 0; j < 10; ++j) bomb += fmt::format("&l{};", i - 1);
    bomb += "'>";
  }
  bomb += "]><s>&l9;</s>";
  EXPECT_THROW(SpeechRequest::parse(bomb), MarkupError);
}

TEST(SpeechRequest, ExternalEntitiesAreNeverFetched) {
  // The external general entity and the parameter entity both point at this test file, whose
  // contents must not reach the text.
  const std::string secret = VTTS_SOURCE_DIR "/SpeechCore/src/speech_core/speech_request_test.cpp";
  const std::string markup = "<!DOCTYPE s [<!ENTITY x SYSTEM 'file://" + secret +
                             "'><!ENTITY % p SYSTEM 'file://" + secret + "'> %p;]><s>a&x;b</s>";
  SpeechRequest r;
  try {
    r = SpeechRequest::parse(markup);
  } catch (const MarkupError&) {
    return;  // refusing the document is as good as not expanding it
  }
  EXPECT_EQ(r.text, "ab");
}

TEST(RequestError, CasesCompareByCode) {
  // Equality compares the code only.
  EXPECT_EQ(RequestError::invalidMarkup(), RequestError(RequestError::Code::invalidMarkup));
  EXPECT_FALSE(RequestError::invalidMarkup() == RequestError::modelUnavailable());
}

}  // namespace
}  // namespace speech_core
