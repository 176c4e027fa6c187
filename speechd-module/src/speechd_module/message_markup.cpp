#include "speechd_module/message_markup.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace speechd_module {

namespace {

// Text as XML character data or a quoted attribute value alike.
void escapeInto(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// Locale-independent: the module must never write "1,5".
std::string number(double v) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 4);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// XML 1.0's Char production.
bool isXmlCharacter(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool startsName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

// Finds the end of the tag, comment, CDATA section or processing instruction
// a "<" opens. A tag ends at its first ">": in markup that is already broken a
// quote is as likely a stray as the start of a value holding ">".
class Constructs {
 public:
  explicit Constructs(std::string_view s) : s_(s) {}

  // One past the end of the construct the "<" at `at` opens; npos when it
  // opens none or is never closed.
  std::size_t end(std::size_t at) {
    const auto rest = s_.substr(at);
    if (rest.starts_with("<!--")) return through(0, at + 4);
    if (rest.starts_with("<![CDATA[")) return through(1, at + 9);
    if (rest.starts_with("<?")) return through(2, at + 2);
    if (rest.size() < 2) return std::string_view::npos;
    const auto next = static_cast<unsigned char>(rest[1]);
    if (next != '/' && next != '!' && !startsName(next)) return std::string_view::npos;
    return through(3, at + 1);
  }

 private:
  static constexpr std::string_view kCloses[] = {"-->", "]]>", "?>", ">"};

  // Each closer's first place at or after the last search start is kept:
  // a text full of "<" that never close is read once, not once per "<".
  std::size_t through(std::size_t kind, std::size_t from) {
    auto& found = found_[kind];
    if (!isSearched_[kind] || (found != std::string_view::npos && found < from)) {
      found = s_.find(kCloses[kind], from);
      isSearched_[kind] = true;
    }
    return found == std::string_view::npos ? found : found + kCloses[kind].size();
  }

  std::string_view s_;
  std::size_t found_[4] = {};
  bool isSearched_[4] = {};
};

struct CharacterReference {
  char32_t value;  // 0x110000 for any number past U+10FFFF
  std::size_t length;
};

// The character reference ("&#...;" or "&#x...;") at `at`, if one is there.
std::optional<CharacterReference> characterReference(std::string_view s, std::size_t at) {
  // "&#x0010FFFF;" and longer forms with leading zeros are rare: a short
  // look-ahead keeps a text full of "&" linear.
  const auto semicolon = s.substr(at, 32).find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const auto name = s.substr(at + 1, semicolon - 1);
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool isHex = name[1] == 'x';
  const auto digits = name.substr(isHex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char d : digits) {
    int digit = -1;
    if (d >= '0' && d <= '9') digit = d - '0';
    if (isHex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
    if (isHex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = std::min<std::uint32_t>(value * (isHex ? 16 : 10) + std::uint32_t(digit), 0x110000);
  }
  return CharacterReference{char32_t(value), semicolon + 1};
}

// Appends what the reference at `at` ("&...;") stands for and returns its
// length; 0 when it is none that XML itself defines. Character numbers past
// U+10FFFF and surrogates append U+FFFD.
std::size_t decodeReference(std::string_view s, std::size_t at, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, c] : kNamed) {
    if (s.substr(at + 1).starts_with(entity) && s.substr(at + 1 + entity.size()).starts_with(';')) {
      out += c;
      return entity.size() + 2;
    }
  }
  const auto reference = characterReference(s, at);
  if (!reference) return 0;
  base::utf8::append(out, reference->value);
  return reference->length;
}

// Every character reference to a character XML cannot hold as a space, as
// xmlCharacters does with the characters themselves: the parser refuses both,
// and the message would lose its markup and marks.
std::string xmlReferences(std::string_view markup) {
  std::string out;
  out.reserve(markup.size());
  for (std::size_t at = 0;;) {
    const auto amp = markup.find('&', at);
    out.append(markup.substr(at, amp - at));
    if (amp == std::string_view::npos) break;
    if (const auto reference = characterReference(markup, amp); reference && !isXmlCharacter(reference->value)) {
      out += ' ';
      at = amp + reference->length;
    } else {
      out += '&';
      at = amp + 1;
    }
  }
  return out;
}

// Re-serialises the document event by event, cutting it at each mark.
class Splitter {
 public:
  explicit Splitter(std::string_view prosody) : prosody_(prosody) {}

  void start(const char* name, const char** attributes) {
    if (lower(name) == "mark") {
      ++markDepth_;
      if (markDepth_ > 1) return;
      for (int i = 0; attributes[i]; i += 2) {
        if (std::string_view(attributes[i]) == "name") {
          cut(attributes[i + 1]);
          return;
        }
      }
      return;  // a mark without a name marks nothing
    }
    std::string tag = "<";
    tag += name;
    for (int i = 0; attributes[i]; i += 2) {
      tag += ' ';
      tag += attributes[i];
      tag += "=\"";
      escapeInto(attributes[i + 1], tag);
      tag += '"';
    }
    tag += '>';
    current_ += tag;
    open_.push_back({name, std::move(tag)});
    if (open_.size() == 1 && !prosody_.empty()) {
      std::string wrapper = "<prosody " + std::string(prosody_) + ">";
      current_ += wrapper;
      open_.push_back({"prosody", std::move(wrapper)});
    }
  }

  void end(const char* name) {
    if (lower(name) == "mark") {
      --markDepth_;
      return;
    }
    if (open_.size() == 2 && !prosody_.empty()) {
      current_ += "</prosody>";
      open_.pop_back();
    }
    current_ += "</";
    current_ += name;
    current_ += '>';
    if (!open_.empty()) open_.pop_back();
  }

  void text(std::string_view s) {
    if (inCdata_) return;  // the provider speaks no CDATA either
    if (s.find_first_not_of(" \t\r\n") != std::string_view::npos) hasText_ = true;
    escapeInto(s, current_);
  }
  void cdata(bool inside) { inCdata_ = inside; }

  std::vector<MarkupSegment> finish() {
    segments_.push_back({std::move(current_), hasText_, std::nullopt});
    return std::move(segments_);
  }

 private:
  struct Open {
    std::string name;
    std::string tag;
  };

  void cut(std::string mark) {
    std::string closing;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) closing += "</" + it->name + ">";
    segments_.push_back({current_ + closing, hasText_, std::move(mark)});
    current_.clear();
    for (const auto& o : open_) current_ += o.tag;
    hasText_ = false;
  }

  std::string_view prosody_;
  std::vector<Open> open_;
  std::string current_;
  bool hasText_ = false;
  bool inCdata_ = false;
  int markDepth_ = 0;
  std::vector<MarkupSegment> segments_;
};

}  // namespace

std::string prosodyAttributes(const VoiceSettings& settings) {
  const auto clamp = [](int v) { return std::clamp(v, -100, 100); };
  const int rate = clamp(settings.rate), pitch = clamp(settings.pitch), volume = clamp(settings.volume);
  std::string out;
  const auto add = [&](std::string_view name, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += name;
    out += "=\"" + value + "\"";
  };
  if (rate != 0) add("rate", number(std::pow(rate > 0 ? 3.0 : 2.0, rate / 100.0)));
  if (pitch != 0) add("pitch", number(12.0 * pitch / 100.0) + "st");
  if (volume != 100) add("volume", number((volume + 100) / 2.0));
  return out;
}

std::string xmlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // An invalid sequence decodes to U+FFFD, which XML holds.
    const char32_t c = base::utf8::next(text, at);
    if (isXmlCharacter(c)) {
      base::utf8::append(out, c);
    } else {
      out += ' ';
    }
  }
  return out;
}

std::string toMarkup(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '<') return xmlCharacters(xmlReferences(text));
  return escapedMarkup(text);
}

std::string escapedMarkup(std::string_view text) {
  std::string out = "<speak>";
  escapeInto(xmlCharacters(text), out);
  out += "</speak>";
  return out;
}

std::string markupText(std::string_view markup) {
  std::string out;
  Constructs constructs(markup);
  for (std::size_t at = 0; at < markup.size();) {
    if (markup[at] == '<') {
      if (const auto end = constructs.end(at); end != std::string_view::npos) {
        at = end;
        continue;
      }
    } else if (markup[at] == '&') {
      if (const auto length = decodeReference(markup, at, out)) {
        at += length;
        continue;
      }
    }
    out += markup[at++];
  }
  return out;
}

namespace {

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The document cut at its marks, or the parser's message and place.
std::expected<std::vector<MarkupSegment>, std::string> split(std::string_view markup, std::string_view prosody) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return std::vector<MarkupSegment>{{std::string(markup), true, std::nullopt}};
  const XML_Parser p = parser.get();
  Splitter splitter(prosody);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(p, &splitter);
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<Splitter*>(data)->start(name, attributes);
      },
      [](void* data, const XML_Char* name) { static_cast<Splitter*>(data)->end(name); });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* s, int length) {
    static_cast<Splitter*>(data)->text(std::string_view(s, std::size_t(length)));
  });
  XML_SetCdataSectionHandler(
      p, [](void* data) { static_cast<Splitter*>(data)->cdata(true); },
      [](void* data) { static_cast<Splitter*>(data)->cdata(false); });
  // In pieces that fit expat's int length.
  constexpr std::size_t kPiece = std::size_t(1) << 30;
  std::size_t at = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const std::size_t n = std::min(kPiece, markup.size() - at);
    status = XML_Parse(p, markup.data() + at, int(n), at + n == markup.size() ? XML_TRUE : XML_FALSE);
    at += n;
  } while (status == XML_STATUS_OK && at < markup.size());
  if (status != XML_STATUS_OK) {
    const XML_LChar* message = XML_ErrorString(XML_GetErrorCode(p));
    return std::unexpected(std::string(message ? message : "not well-formed") + " at line " +
                           std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                           std::to_string(XML_GetCurrentColumnNumber(p)));
  }
  return splitter.finish();
}

}  // namespace

SplitMarkup splitMarkup(std::string_view markup, std::string_view prosody) {
  auto segments = split(markup, prosody);
  if (!segments) {
    const std::string text = escapedMarkup(markupText(markup));
    auto asText = prosody.empty() ? std::vector<MarkupSegment>{{text, true, std::nullopt}} : split(text, prosody);
    // An escaped text always parses; were it ever refused, it goes on as it is.
    if (!asText) asText = std::vector<MarkupSegment>{{text, true, std::nullopt}};
    return {std::move(*asText), std::move(segments.error())};
  }
  if (prosody.empty() && lower(markup).find("mark") == std::string::npos) {
    return {{{std::string(markup), true, std::nullopt}}, {}};
  }
  return {std::move(*segments), {}};
}

}  // namespace speechd_module
