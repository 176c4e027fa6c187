#pragma once
// A speech request: the plain text to speak and one rate, pitch and volume
// factor for the whole request, parsed from the marked-up text (a subset of
// SSML) that the system's speech service hands over.
#include <stdexcept>
#include <string>
#include <string_view>

namespace speech_core {

struct SpeechRequest {
  std::string text;
  float rate = 1.0f;    // 0.5 ... 3 when it comes from markup
  float pitch = 1.0f;   // 0.5 ... 2 when it comes from markup
  float volume = 1.0f;  // 0 ... 1 when it comes from markup

  SpeechRequest() = default;
  explicit SpeechRequest(std::string text_) : text(std::move(text_)) {}

  // Throws MarkupError for markup that is not well-formed XML (plain text and
  // the empty string included). External entities are never fetched or
  // expanded; entity expansion is bounded by the parser's amplification limit.
  static SpeechRequest parse(std::string_view markup);

  friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
};

// The XML parser's own error: its message, line and column.
class MarkupError : public std::runtime_error {
 public:
  MarkupError(const std::string& message, long line, long column);
  long line() const noexcept { return line_; }
  long column() const noexcept { return column_; }

 private:
  long line_;
  long column_;
};

}  // namespace speech_core
