/*
 * Tests the message pipeline and, where it matters, reads the results back through the provider's
 * own parser, speech_core::SpeechRequest::parse. Covered are splitMarkup's cuts, text flags and
 * marks; prosodyAttributes's mapping, read back as the factors it promises; and xmlCharacters and
 * toMarkup replacing characters and references XML refuses. Also covered are markupText's recovery
 * of text from broken markup, and the fallback that speaks such markup as escaped text while
 * reporting expat's message and place.
 */
#include "speechd_module/message_markup.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "speech_core/speech_request.hpp"

namespace speechd_module {
namespace {

// The expected fields of a MarkupSegment; isSubmitted is left out, since it belongs to the caller
// and splitting leaves it false.
struct Piece {
  std::string markup;
  bool hasText;
  std::optional<std::string> mark;
};

// "MARK" counts as a mark because element names are lowered before the comparison. CDATA content
// is dropped, and a piece holding only white space has hasText false. The row that does not parse
// keeps no mark: markupText dropped the tag, and the escaped text is split again only to add the
// prosody wrapper.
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
      {"a document that does not parse: its text, escaped", "<speak>A &amp; B<mark name='m'/>", "rate=\"2\"",
       {{"<speak><prosody rate=\"2\">A &amp; B</prosody></speak>", true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = splitMarkup(c.in, c.prosody);
    const auto& got = split.segments;
    // Asserting the size first stops a row before the loop could index past the segments.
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
  // Worked rows: {50,50,50} gives rate 3^0.5 (about 1.7321), pitch 6 semitones (read as factor √2)
  // and volume 75, which the provider reads as 0.75. {400,-400,400} clamps to {100,-100,100}: rate
  // 3, pitch 0.5, and no volume attribute, hence 1.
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
    // The attributes are empty exactly when every setting is neutral.
    EXPECT_EQ(attributes.empty(), c.in.rate == 0 && c.in.pitch == 0 && c.in.volume == 100);
    // Splitting with attributes wraps the content in a prosody element, which is how the provider
    // receives the settings.
    const auto pieces = splitMarkup("<speak>Hi</speak>", attributes).segments;
    ASSERT_EQ(pieces.size(), 1u);
    const auto request = speech_core::SpeechRequest::parse(pieces[0].markup);
    EXPECT_EQ(request.text, "Hi");
    EXPECT_NEAR(request.rate, c.rate, 1e-3);
    EXPECT_NEAR(request.pitch, c.pitch, 1e-3);
    EXPECT_NEAR(request.volume, c.volume, 1e-3);
  }
}

TEST(MessageMarkup, TheMessagesOwnProsodyOverridesTheSettings) {
  // The settings put rate="3.0000" on the outer wrapper, but the message's own prosody sits nearer
  // the text, so the provider reads 0.5.
  const auto pieces =
      splitMarkup(R"(<speak><prosody rate="50%">Slow</prosody></speak>)", prosodyAttributes({100, 0, 100})).segments;
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_NEAR(speech_core::SpeechRequest::parse(pieces[0].markup).rate, 0.5f, 1e-6);
}

using namespace std::string_literals;

// A screen reader passes on whatever a terminal or a document holds.
TEST(MessageMarkup, CharactersXmlCannotHoldBecomeSpaces) {
  // Vertical tab, form feed, ESC, NUL, U+FFFE and U+FFFF become spaces. DEL and C1 U+0085 stay,
  // since XML's Char range includes them. A surrogate's three bytes decode as three U+FFFD, one
  // per byte.
  struct {
    std::string_view name;
    std::string in, want;
  } cases[] = {
      {"bell", "Bell\x07 rings", "Bell  rings"},
      {"vertical tab and form feed", "a\vb\fc", "a b c"},
      {"escape sequence", "\x1b[1mBold\x1b[0m", " [1mBold [0m"},
      {"NUL and DEL", "a\0b\x7f"s, "a b\x7f"},
      {"U+FFFE and U+FFFF", "x\xEF\xBF\xBEy\xEF\xBF\xBF", "x y "},
      {"tab, line feed, carriage return and C1 stay", "a\tb\nc\rd\xC2\x85", "a\tb\nc\rd\xC2\x85"},
      {"U+FFFD, U+FFFD's neighbours and other planes stay", "\xEF\xBF\xBD\xEF\xBF\xBC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xEF\xBF\xBD\xEF\xBF\xBC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"invalid UTF-8 reads as U+FFFD", "caf\xE9!", "caf\xEF\xBF\xBD!"},
      {"a truncated sequence is one U+FFFD", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"a surrogate's bytes", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xmlCharacters(c.in), c.want);
    // In a document and as plain text alike, the provider's parser takes it.
    for (const auto& markup : {toMarkup("<speak>" + c.in + "</speak>"), toMarkup(c.in)}) {
      EXPECT_NO_THROW(speech_core::SpeechRequest::parse(markup)) << markup;
    }
  }
}

// A reference names the character the parser refuses as surely as the
// character itself: the message kept neither its markup nor its marks.
TEST(MessageMarkup, ReferencesToCharactersXmlCannotHoldBecomeSpaces) {
  // "&#127;" stays because DEL is a character XML holds. Twenty decimal digits saturate at
  // 0x110000 and become a space. "&#X1B;" stays because only a lower-case x marks hex, so "X" is
  // no digit; "&#1b;" and "&#27" without ";" are no references either.
  struct {
    std::string_view name, in, want;
  } cases[] = {
      {"escape, decimal and hex", "a&#27;b&#x1B;c&#x1b;d", "a b c d"},
      {"NUL, bell and DEL's neighbour", "&#0;&#x0;&#7;&#31;&#127;", "    &#127;"},
      {"U+FFFE and U+FFFF", "&#xFFFE;&#65535;&#xFFFD;", "  &#xFFFD;"},
      {"surrogates and numbers past U+10FFFF", "&#xD800;&#xDFFF;&#x110000;&#99999999999999999999;", "    "},
      {"leading zeros", "&#x000000001B;&#00065;", " &#00065;"},
      {"tab, line feed, carriage return, letters and other planes stay", "&#9;&#xA;&#13;&#65;&#x1F600;&#x10FFFF;",
       "&#9;&#xA;&#13;&#65;&#x1F600;&#x10FFFF;"},
      {"entities and what is no reference stay", "&amp;&lt;&#X1B;&#;&#x;&#1b;& #27;&#27",
       "&amp;&lt;&#X1B;&#;&#x;&#1b;& #27;&#27"},
      {"in an attribute", "<mark name=\"m&#27;\"/>", "<mark name=\"m \"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toMarkup("<speak>" + std::string(c.in) + "</speak>"), "<speak>" + std::string(c.want) + "</speak>");
  }
  // Plain text holds no references: it is escaped as it is.
  EXPECT_EQ(toMarkup("a&#27;b"), "<speak>a&amp;#27;b</speak>");
  // The marks and the markup around such a reference survive.
  const auto split = splitMarkup(toMarkup("<speak>A&#27;b<mark name=\"m\"/><s>c&#x1B;</s></speak>"));
  EXPECT_EQ(split.parseError, "");
  ASSERT_EQ(split.segments.size(), 2u);
  EXPECT_EQ(split.segments[0].markup, "<speak>A b</speak>");
  EXPECT_EQ(split.segments[0].mark, "m");
  EXPECT_EQ(split.segments[1].markup, "<speak><s>c </s></speak>");
}

// Worked rows: "<3" stays because "3" cannot start a name. "<!DOCTYPE x>" is removed because "!"
// after "<" leads to a search for ">". An unterminated comment, whose "-->" never comes, stays as
// text. "&#X43;" stays, while "&#x1F600;" decodes to its character.
TEST(MessageMarkup, TextOfMarkupThatDoesNotParse) {
  struct {
    std::string_view name, in, want;
  } cases[] = {
      {"an unclosed tag", "<speak>Hello <emphasis>world.</speak>", "Hello world."},
      {"attributes, marks and an end tag never opened", R"(<speak><prosody rate="2">Go<mark name="m"/>.</p>)", "Go."},
      {"entities and character references",
       "&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos; &#65;&#x42;&#X43; &#x1F600;", "<a> & \"b\" 'c' AB&#X43; \U0001F600"},
      {"numbers no character has", "&#xD800;&#1114112;&#99999999999999999999;", "\uFFFD\uFFFD\uFFFD"},
      {"an entity XML does not define and a bare ampersand", "&nbsp; A & B &;", "&nbsp; A & B &;"},
      {"a \"<\" that opens no tag", "a < b, 1<2, <3", "a < b, 1<2, <3"},
      {"a tag never closed", "x <b y", "x <b y"},
      {"comments, CDATA and processing instructions", "a<!-- <b> -->b<![CDATA[<c>]]>c<?pi > ?>d<!DOCTYPE x>",
       "abcd"},
      {"an unterminated comment", "a<!-- b", "a<!-- b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markupText(c.in), c.want);
  }
}

// Errors read as expat's message plus " at line L, column C". In the third row expat refuses
// "&#7;", markupText decodes it to a bell, which xmlCharacters turns into a space, and "&lt;"
// decodes to "<", which is escaped again.
TEST(MessageMarkup, MarkupThatDoesNotParseIsSpokenAsItsText) {
  struct {
    std::string_view name, in, prosody, want, error;
  } cases[] = {
      {"an unclosed tag", "<speak>Hello <emphasis>world.</speak>", "", "<speak>Hello world.</speak>",
       "mismatched tag at line 1, column 31"},
      {"with settings and marks", "<speak>A<mark name=\"m\"/>B", "rate=\"2\"",
       "<speak><prosody rate=\"2\">AB</prosody></speak>", "no element found at line 1, column 25"},
      {"a character reference XML cannot hold", "<speak>a&#7;b &lt;</speak>", "", "<speak>a b &lt;</speak>",
       "reference to invalid character number at line 1, column 8"},
      {"an escape XML cannot hold raw", "<speak>a\x1b</speak>", "", "<speak>a </speak>",
       "not well-formed (invalid token) at line 1, column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = splitMarkup(c.in, c.prosody);
    ASSERT_EQ(split.segments.size(), 1u);
    EXPECT_EQ(split.segments[0].markup, c.want);
    EXPECT_FALSE(split.segments[0].mark);
    EXPECT_EQ(split.parseError, c.error);
  }
  // Markup that parses reports an empty parseError.
  EXPECT_EQ(splitMarkup("<speak>Hi</speak>").parseError, "");
}

}  // namespace
}  // namespace speechd_module
