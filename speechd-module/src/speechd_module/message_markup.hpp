#pragma once
// A server message as the provider's requests: whatever arrives becomes
// well-formed markup, the server's voice settings become a prosody element,
// and the message is cut at its index marks, so the module can report each
// mark once the audio before it has been sent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speechd_module {

// The server's settings, each -100 to 100 (volume 100 is the voice's own level).
struct VoiceSettings {
  int rate = 0;
  int pitch = 0;
  int volume = 100;
};

// The prosody attributes for the settings, empty when all are neutral:
//   rate   r -> factor 3^(r/100) above 0, 2^(r/100) below: 0.5 to 3, the
//             processor's whole range, 0 the voice's own pace;
//   pitch  p -> 12p/100 semitones: an octave down to an octave up;
//   volume v -> (v+100)/200 of full level: -100 silent, 100 the voice's own
//             level (the provider cannot go louder than its own output).
// Values outside -100 to 100 are clamped.
std::string prosodyAttributes(const VoiceSettings& settings);

// The text with every character XML cannot hold (control characters other
// than tab, line feed and carriage return; U+FFFE, U+FFFF) as a space, and
// every invalid UTF-8 sequence as U+FFFD, as the engine reads it: a terminal's
// bell or escape sequence must not cost the whole message its voice.
std::string xmlCharacters(std::string_view text);

// The message as the unit's markup: a document is passed on as it is, plain
// text is escaped into one; both with xmlCharacters. In a document, a
// character reference to a character XML cannot hold ("&#27;") becomes a
// space too; one to any other character stays.
std::string toMarkup(std::string_view text);
// Any text escaped into a document of its own, with xmlCharacters.
std::string escapedMarkup(std::string_view text);

// The text of markup that does not parse: tags, comments, CDATA sections and
// processing instructions removed, entity and character references decoded.
// A "<" that opens no tag or one never closed, and an entity XML does not
// define, stay text.
std::string markupText(std::string_view markup);

struct MarkupSegment {
  std::string markup;               // a document of its own
  bool hasText = false;             // any character data besides white space
  std::optional<std::string> mark;  // the index mark that follows it
  bool isSubmitted = false;         // the caller's: handed to the provider
};

struct SplitMarkup {
  std::vector<MarkupSegment> segments;
  // Why the message is spoken as its markupText: the parser's message and
  // place. Empty when the markup parsed.
  std::string parseError;
};

// The document cut at each <mark name="..."/>: every piece closes the
// elements open at the cut and the next reopens them with their attributes.
// With prosody attributes, every piece's root holds a prosody element with
// them around its content; markup of its own inside still has the last word.
// A document without marks or settings is passed on as it is. One that does
// not parse is spoken as its text: its markupText escaped into a document.
SplitMarkup splitMarkup(std::string_view markup, std::string_view prosody = {});

}  // namespace speechd_module
