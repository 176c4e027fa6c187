#pragma once
// Regular expressions of Split and Replace (the reference's syntax: lookahead,
// \p{L} classes), compiled once with PCRE2 in UTF and Unicode-property mode and
// shared read-only across threads; match scratch is per thread.
#include <memory>
#include <string>
#include <string_view>

#include "tokenizers/detail/json_fwd.hpp"
#include "tokenizers/detail/piece.hpp"

namespace tokenizers::detail {

class Regex {
 public:
  // Throws LoadFailure naming the pattern when it does not compile.
  explicit Regex(std::string_view pattern);
  const std::string& pattern() const noexcept { return pattern_; }

  // Regions of `text` (valid UTF-8): every non-overlapping match, leftmost
  // first, and the text between them. An empty match right after the previous
  // match is skipped, as the reference's iterator does.
  Regions find(std::string_view text) const;

  struct Code;

 private:
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

// Regions of each occurrence of `needle` (non-empty), leftmost first.
Regions find_literal(std::string_view text, std::string_view needle);

// A Split/Replace pattern: {"String": "..."} or {"Regex": "..."}.
class Pattern {
 public:
  static Pattern literal(std::string text) { return Pattern(std::move(text), false); }
  static Pattern regex(std::string text) { return Pattern(std::move(text), true); }
  Regions find(std::string_view text) const {
    return regex_ ? regex_->find(text) : find_literal(text, text_);
  }
  bool is_regex() const noexcept { return regex_ != nullptr; }
  const std::string& text() const noexcept { return text_; }

 private:
  Pattern(std::string text, bool is_regex)
      : text_(std::move(text)), regex_(is_regex ? std::make_shared<const Regex>(text_) : nullptr) {}
  std::string text_;
  std::shared_ptr<const Regex> regex_;
};

// Reads the "pattern" member of `config`; `what` names the component.
Pattern parse_pattern(const Json& config, std::string_view what);

}  // namespace tokenizers::detail
