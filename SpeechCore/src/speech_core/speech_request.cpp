/*
 * Turns SSML-like markup into a SpeechRequest by driving an expat parser whose C callbacks forward
 * to a RequestParser. RequestParser appends character data to the request's text and adds a space
 * at word-separating elements. Each prosody element overwrites the request-wide rate, pitch and
 * volume after a lenient number read and a clamp. parse() feeds the markup in pieces, turns expat
 * errors into MarkupError and trims the collected text.
 */
#include "speech_core/speech_request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <expat.h>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "speech_core/request_error.hpp"

namespace speech_core {

const char* RequestError::what() const noexcept {
  // Each code maps to a fixed message carrying its index; the return after the switch covers
  // values outside the enumeration.
  switch (code_) {
    case Code::invalidMarkup:
      return "The operation couldn't be completed. (SpeechCore.RequestError error 0.)";
    case Code::modelUnavailable:
      return "The operation couldn't be completed. (SpeechCore.RequestError error 1.)";
  }
  return "The operation couldn't be completed.";
}

MarkupError::MarkupError(const std::string& message, long line, long column)
    : std::runtime_error(fmt::format("{} at line {}, column {}", message, line, column)),
      line_(line),
      column_(column) {}

namespace {

// Elements that separate words: text on either side must not run together.
constexpr std::array<std::string_view, 7> kBoundaries = {
    "voice", "lang", "p", "s", "paragraph", "sentence", "break"};

bool isBoundary(std::string_view lowerName) {
  return std::find(kBoundaries.begin(), kBoundaries.end(), lowerName) != kBoundaries.end();
}

// Keeps the characters that are numbers in the Unicode sense and ".", "+", "-"
// (so "1,5" reads 15 and "120%" reads 120), then reads one plain decimal number.
// Numeric characters other than ASCII digits (fractions, other scripts) make
// the read fail, as does anything that is not one complete number.
std::optional<float> parseNumber(std::string_view value) {
  // Example: "+1,5x%" keeps "+15" and reads 15, while "½" makes the read fail at once.
  std::string kept;
  for (auto [c, offset, length] : base::utf8::chars(value)) {
    if (c == U'.' || c == U'+' || c == U'-') {
      kept.push_back(static_cast<char>(c));
    } else if (base::unicode::is_numeric(c)) {
      if (c < U'0' || c > U'9') return std::nullopt;
      kept.push_back(static_cast<char>(c));
    }
  }
  std::size_t i = 0;
  // One leading sign is allowed; a later sign, as in "+-5" or "5-", fails the loop below, as does
  // a second point in "1.2.3".
  if (i < kept.size() && (kept[i] == '+' || kept[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < kept.size(); ++i) {
    if (kept[i] >= '0' && kept[i] <= '9') {
      ++digits;
    } else if (kept[i] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // A lone sign or point has no digits and is refused, so "x-high" gives nothing.
  if (digits == 0) return std::nullopt;
  // C locale strtof: the kept text is ASCII digits, one sign and one point.
  return std::strtof(kept.c_str(), nullptr);
}

float clampTo(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

float volumeFactor(float v) {
  // An infinite result from a huge decibel value ends at 1, and negatives end at 0.
  v = std::min(v, 1.0f);
  return v < 0.0f ? 0.0f : v;
}

class RequestParser {
 public:
  SpeechRequest request;

  // Element names are compared lower-cased, so PROSODY and BREAK count, while attribute keys are
  // matched exactly.
  void startElement(std::string_view name, const XML_Char** attributes) {
    const std::string lower = base::unicode::to_lower(name);
    if (isBoundary(lower)) appendBoundarySpace();
    if (lower != "prosody") return;
    const char* rate = nullptr;
    const char* pitch = nullptr;
    const char* volume = nullptr;
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
      const std::string_view key = a[0];
      if (key == "rate") rate = a[1];
      if (key == "pitch") pitch = a[1];
      if (key == "volume") volume = a[1];
    }
    // Each factor is applied on its own; one that fails to read keeps its previous value.
    if (rate) applyRate(rate);
    if (pitch) applyPitch(pitch);
    if (volume) applyVolume(volume);
  }

  void endElement(std::string_view name) {
    if (isBoundary(base::unicode::to_lower(name))) appendBoundarySpace();
  }

  // CDATA sections contribute nothing; expat reports their content as text.
  void characters(std::string_view text) {
    // expat may split one text run over several calls, so text is appended, never replaced.
    if (!inCdata_) request.text.append(text);
  }
  void cdata(bool inside) { inCdata_ = inside; }

 private:
  void appendBoundarySpace() {
    if (request.text.empty()) return;
    std::size_t pos = request.text.size();
    // Step back to the start of the last UTF-8 sequence.
    do {
      --pos;
    } while (pos > 0 && (static_cast<unsigned char>(request.text[pos]) & 0xC0) == 0x80);
    std::size_t at = pos;
    // Any Unicode white space counts, so a trailing newline or U+3000 keeps a separator from being
    // added.
    if (!base::unicode::is_white_space(base::utf8::next(request.text, at))) {
      request.text.push_back(' ');
    }
  }

  void applyRate(std::string_view value) {
    const auto v = parseNumber(value);
    if (!v) return;
    // A percentage takes 200% as unit speed: 150% gives 0.75 and 300% gives 1.5. A bare number is
    // the factor itself, so 10 clamps to 3.
    const float factor = value.find('%') != std::string_view::npos ? *v / 200.0f : *v;
    request.rate = clampTo(factor, 0.5f, 3.0f);
  }

  void applyPitch(std::string_view value) {
    const auto v = parseNumber(value);
    if (!v) return;
    float factor;
    // Semitones: +2st gives 2^(2/12), about 1.12, and +24st or -24st clamp to 2 or 0.5.
    if (value.find("st") != std::string_view::npos) {
      factor = std::pow(2.0f, *v / 12.0f);
    } else if (value.starts_with('+') || value.starts_with('-')) {
      factor = *v / 100.0f + 1.0f;
    } else {
      factor = *v / 50.0f;
    }
    request.pitch = clampTo(factor, 0.5f, 2.0f);
  }

  void applyVolume(std::string_view value) {
    // Only the exact lower-case word matches; "Silent" goes on to the number read and fails.
    if (value == "silent") {
      request.volume = 0.0f;
      return;
    }
    const auto v = parseNumber(value);
    if (!v) return;
    const bool decibels = base::unicode::to_lower(value).find("db") != std::string::npos;
    // -6dB gives 10^(-6/20), about 0.5, and a plain 50 gives 0.5.
    request.volume = volumeFactor(decibels ? std::pow(10.0f, *v / 20.0f) : *v / 100.0f);
  }

  bool inCdata_ = false;
};

extern "C" {
void onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
  static_cast<RequestParser*>(user)->startElement(name, attributes);
}
void onEnd(void* user, const XML_Char* name) { static_cast<RequestParser*>(user)->endElement(name); }
void onText(void* user, const XML_Char* text, int length) {
  static_cast<RequestParser*>(user)->characters({text, static_cast<std::size_t>(length)});
}

void onCdataStart(void* user) { static_cast<RequestParser*>(user)->cdata(true); }
void onCdataEnd(void* user) { static_cast<RequestParser*>(user)->cdata(false); }
}

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

SpeechRequest SpeechRequest::parse(std::string_view markup) {
  RequestParser delegate;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) throw RequestError::invalidMarkup();
  XML_Parser p = parser.get();
  // No external-entity handler is installed and parameter entities are never
  // parsed: external entities are neither fetched nor expanded.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(p, &delegate);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetCdataSectionHandler(p, onCdataStart, onCdataEnd);

  // Feed in pieces that fit expat's int length.
  constexpr std::size_t kPiece = 1 << 30;
  std::size_t at = 0;
  XML_Status status = XML_STATUS_OK;
  // A do-while so that empty markup still makes one final call, which expat fails as a document
  // without an element.
  do {
    const std::size_t n = std::min(kPiece, markup.size() - at);
    const bool isFinal = at + n == markup.size();
    status = XML_Parse(p, markup.data() + at, static_cast<int>(n), isFinal ? 1 : 0);
    at += n;
  } while (status == XML_STATUS_OK && at < markup.size());
  if (status != XML_STATUS_OK) {
    const XML_Error code = XML_GetErrorCode(p);
    const XML_LChar* message = XML_ErrorString(code);
    // Without an expat code or message, the generic invalidMarkup is thrown instead of a
    // MarkupError.
    if (code == XML_ERROR_NONE || message == nullptr) throw RequestError::invalidMarkup();
    throw MarkupError(message, static_cast<long>(XML_GetCurrentLineNumber(p)),
                      static_cast<long>(XML_GetCurrentColumnNumber(p)));
  }

  SpeechRequest result = std::move(delegate.request);
  // Trimming drops the space that a closing boundary such as </p> adds at the end, along with any
  // outer white space of the text.
  result.text = std::string(base::unicode::trim(result.text));
  return result;
}

}  // namespace speech_core
