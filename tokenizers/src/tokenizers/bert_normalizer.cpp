// BERT's normaliser: control chars out, white space to ' ', spaces around CJK
// ideographs, accents stripped and lower-casing.
#include <optional>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/detail/unicode.hpp"
#include "tokenizers/normalizer.hpp"

namespace tokenizers::detail {

namespace {

// Code point ranges treated as CJK ideographs; any char in one of them gets a space on each side
// when handle_chinese_chars is on.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Tab, newline and carriage return count as white space, not as control chars.
bool is_bert_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || is_whitespace(c); }
bool is_bert_control(char32_t c) {
  // Tab, newline and carriage return are excluded, so cleaning turns them into spaces instead of
  // dropping them.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return is_other(c);
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool handle_chinese_chars, std::optional<bool> strip_accents,
                 bool lowercase)
      : clean_text_(clean_text),
        handle_chinese_chars_(handle_chinese_chars),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  // The passes run in a fixed order: cleaning, CJK spacing, accent stripping, then lowercasing.
  // Each pass emits text tagged with the offset of the char it came from, so offsets into the
  // original text carry through every pass.
  void normalize(Piece& piece) const override {
    if (clean_text_) {
      Rewriter w(piece);
      for (auto [c, offset, length] : base::utf8::chars(piece.text)) {
        // NUL and U+FFFD are dropped along with control chars.
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
        if (is_bert_whitespace(c)) {
          // Each white-space char becomes one space: "a\tb" becomes "a b".
          w.emit(offset, " ");
        } else {
          w.emit(offset, std::string_view(piece.text).substr(offset, length));
        }
      }
      w.finish(piece);
    }
    if (handle_chinese_chars_) {
      Rewriter w(piece);
      for (auto [c, offset, length] : base::utf8::chars(piece.text)) {
        std::string_view bytes = std::string_view(piece.text).substr(offset, length);
        if (is_chinese_char(c)) {
          // Example: "ab中c" becomes "ab 中 c". All three emits carry the ideograph's offset, so the
          // added spaces map back to it.
          w.emit(offset, " ");
          w.emit(offset, bytes);
          w.emit(offset, " ");
        } else {
          w.emit(offset, bytes);
        }
      }
      w.finish(piece);
    }
    // An unset strip_accents follows lowercase_, so the default configuration (lowercase true,
    // strip_accents null) strips accents.
    if (strip_accents_.value_or(lowercase_)) {
      // NFD first splits an accented letter into a base letter and a combining mark, so dropping
      // nonspacing marks turns "é" into "e".
      nfd_->normalize(piece);
      Rewriter w(piece);
      for (auto [c, offset, length] : base::utf8::chars(piece.text)) {
        if (!is_mark_nonspacing(c)) w.emit(offset, std::string_view(piece.text).substr(offset, length));
      }
      w.finish(piece);
    }
    if (lowercase_) lowercase_n_->normalize(piece);
  }

  Json to_json() const override {
    Json j{{"type", "BertNormalizer"},
           {"clean_text", clean_text_},
           {"handle_chinese_chars", handle_chinese_chars_},
           {"strip_accents", nullptr},
           {"lowercase", lowercase_}};
    // strip_accents is written as null when unset, so reading the JSON back keeps it tied to
    // lowercase.
    if (strip_accents_) j["strip_accents"] = *strip_accents_;
    return j;
  }

 private:
  bool clean_text_;
  bool handle_chinese_chars_;
  std::optional<bool> strip_accents_;
  bool lowercase_;
  // Each instance makes its own NFD and Lowercase normalisers through make_normalizer and reuses
  // them on every call.
  std::unique_ptr<const Normalizer> nfd_ = make_normalizer(Json{{"type", "NFD"}});
  std::unique_ptr<const Normalizer> lowercase_n_ = make_normalizer(Json{{"type", "Lowercase"}});
};

}  // namespace

std::unique_ptr<const Normalizer> make_bert_normalizer(const Json& config) {
  constexpr std::string_view what = "BertNormalizer";
  std::optional<bool> strip;
  // A missing or null strip_accents leaves it unset; clean_text, handle_chinese_chars and
  // lowercase default to true.
  if (auto it = config.find("strip_accents"); it != config.end() && !it->is_null()) {
    strip = get_bool(config, "strip_accents", what);
  }
  return std::make_unique<BertNormalizer>(get_bool(config, "clean_text", what, true),
                                          get_bool(config, "handle_chinese_chars", what, true), strip,
                                          get_bool(config, "lowercase", what, true));
}

}  // namespace tokenizers::detail
