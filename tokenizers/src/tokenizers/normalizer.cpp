/*
 * Normalisers that rewrite a Piece's text in place while keeping its origin_bytes prefix aligned,
 * plus the registry that make_normalizer reads. Simple rewrites edit the string directly and
 * adjust origin_bytes by hand. Per-char rewrites go through Rewriter, which is fed each output
 * chunk with the byte offset of the input char it came from, and finish installs the result.
 * Sequence applies its children in list order to the same piece, so later ones see earlier output,
 * and each to_json emits the tag and members its factory reads back.
 */
#include "tokenizers/normalizer.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/detail/regex.hpp"
#include "tokenizers/detail/unicode.hpp"

namespace tokenizers {

using detail::Json;
using detail::Piece;
using detail::Rewriter;

namespace {

// Pure-ASCII text lets several normalisers skip Unicode work; an empty string counts as ASCII.
bool is_ascii(std::string_view s) {
  for (unsigned char b : s) {
    if (b >= 0x80) return false;
  }
  return true;
}

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<const Normalizer>> items)
      : items_(std::move(items)) {}
  void normalize(Piece& piece) const override {
    for (const auto& n : items_) n->normalize(piece);
  }
  Json to_json() const override {
    Json list = Json::array();
    for (const auto& n : items_) list.push_back(n->to_json());
    return Json{{"type", "Sequence"}, {"normalizers", std::move(list)}};
  }

 private:
  std::vector<std::unique_ptr<const Normalizer>> items_;
};

class UnicodeNormalizer final : public Normalizer {
 public:
  UnicodeNormalizer(detail::NormalForm form, std::string name) : form_(form), name_(std::move(name)) {}
  void normalize(Piece& piece) const override {
    // ASCII text is already in every Unicode normal form, so it is left untouched.
    if (is_ascii(piece.text)) return;
    std::string out = detail::normalize(form_, piece.text);
    if (piece.origin_bytes > 0) {
      // The chars composed from or decomposed out of the leading chars keep
      // their alignment; round up to a char boundary (a composition may have
      // absorbed the marks that follow).
      std::size_t n = detail::normalize(form_, std::string_view(piece.text).substr(0, piece.origin_bytes)).size();
      n = std::min(n, out.size());
      while (n < out.size() && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) ++n;
      piece.origin_bytes = n;
    }
    piece.text = std::move(out);
  }
  Json to_json() const override { return Json{{"type", name_}}; }

 private:
  detail::NormalForm form_;
  std::string name_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    // ASCII fast path: only A–Z change, each by +32 to its lower-case letter, so byte length and
    // alignment stay the same.
    if (is_ascii(piece.text)) {
      for (char& c : piece.text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return;
    }
    Rewriter w(piece);
    std::string buf;
    // Lower-casing can change a char's byte length, so each lower form is emitted against its
    // input offset and Rewriter keeps the alignment.
    for (auto [c, offset, length] : base::utf8::chars(piece.text)) {
      buf.clear();
      detail::append_lower(buf, c);
      w.emit(offset, buf);
    }
    w.finish(piece);
  }
  Json to_json() const override { return Json{{"type", "Lowercase"}}; }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(Piece& piece) const override {
    std::string_view s = piece.text;
    std::size_t begin = 0, end = s.size();
    // begin ends just past the last leading white-space char, or at the end of the text if every
    // char is white space.
    if (left_) {
      for (auto [c, offset, length] : base::utf8::chars(s)) {
        if (!detail::is_whitespace(c)) break;
        begin = offset + length;
      }
    }
    if (right_) {
      // Steps back one whole char at a time: start walks back over continuation bytes to the lead
      // byte. Stopping at begin keeps the two scans from overlapping.
      while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        if (!detail::is_whitespace(base::utf8::next(s, pos))) break;
        end = start;
      }
    }
    // Nothing was stripped, so the piece and its origin_bytes stay as they are.
    if (begin == 0 && end == s.size()) return;
    // origin_bytes is clipped to the kept span and shifted by begin. For example, origin 5, begin
    // 2 and end 10 give 3, and an aligned prefix that was stripped entirely gives 0.
    std::size_t origin = piece.origin_bytes > begin ? std::min(piece.origin_bytes, end) - begin : 0;
    piece.text = piece.text.substr(begin, end - begin);
    piece.origin_bytes = origin;
  }
  Json to_json() const override {
    return Json{{"type", "Strip"}, {"strip_left", left_}, {"strip_right", right_}};
  }

 private:
  bool left_, right_;
};

class StripAccents final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    if (is_ascii(piece.text)) return;
    Rewriter w(piece);
    for (auto [c, offset, length] : base::utf8::chars(piece.text)) {
      // Non-spacing marks are dropped; every other char is copied with its offset, so Rewriter
      // records the removals for alignment.
      if (!detail::is_mark_nonspacing(c)) w.emit(offset, std::string_view(piece.text).substr(offset, length));
    }
    w.finish(piece);
  }
  Json to_json() const override { return Json{{"type", "StripAccents"}}; }
};

class Replace final : public Normalizer {
 public:
  Replace(detail::Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(Piece& piece) const override {
    detail::Regions regions = pattern_.find(piece.text);
    bool any = false;
    // Rewriting only when some region matched leaves pieces without a match untouched.
    for (const auto& r : regions) any = any || r.is_match;
    if (any) detail::replace_regions(piece, regions, content_);
  }
  Json to_json() const override {
    return Json{{"type", "Replace"},
                {"pattern", Json{{pattern_.is_regex() ? "Regex" : "String", pattern_.text()}}},
                {"content", content_}};
  }

 private:
  detail::Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(Piece& piece) const override {
    // An empty piece gets no prefix, so empty pieces stay empty.
    if (piece.text.empty()) return;
    detail::prepend(piece.text, prefix_);
    // The prefix takes the alignment of the first char.
    if (piece.origin_bytes > 0) piece.origin_bytes += prefix_.size();
  }
  Json to_json() const override { return Json{{"type", "Prepend"}, {"prepend", prefix_}}; }

 private:
  std::string prefix_;
};

}  // namespace

namespace detail {

Pattern parse_pattern(const Json& config, std::string_view what) {
  const Json& p = get_member(config, "pattern", what);
  // Exactly one member is accepted. An object with both "String" and "Regex", or with a non-string
  // value, falls through to the failure.
  if (p.is_object() && p.size() == 1) {
    if (auto it = p.find("String"); it != p.end() && it->is_string()) {
      return Pattern::literal(it->get<std::string>());
    }
    if (auto it = p.find("Regex"); it != p.end() && it->is_string()) {
      return Pattern::regex(it->get<std::string>());
    }
  }
  fail(std::string(what) + " \"pattern\" must be {\"String\": text} or {\"Regex\": text}");
}

}  // namespace detail

namespace {

using NormalizerPtr = std::unique_ptr<const Normalizer>;

NormalizerPtr make_sequence(const Json& config) {
  const Json& list = detail::get_member(config, "normalizers", "Sequence normalizer");
  if (!list.is_array()) detail::fail("Sequence normalizer \"normalizers\" must be an array");
  std::vector<NormalizerPtr> items;
  // Items are built through make_normalizer itself, so nested Sequences and any registered type
  // are allowed, in list order.
  for (const Json& item : list) items.push_back(make_normalizer(item));
  return std::make_unique<SequenceNormalizer>(std::move(items));
}

template <detail::NormalForm Form>
NormalizerPtr make_unicode(const Json& config) {
  // The name comes from the config's own "type", so to_json writes back the same tag that selected
  // Form.
  return std::make_unique<UnicodeNormalizer>(Form, detail::type_of(config, "normalizer"));
}

// Tag-to-builder table that make_registered looks up by the config's "type".
constexpr detail::Registered<NormalizerPtr> kNormalizers[] = {
    {"BertNormalizer", detail::make_bert_normalizer},
    {"Lowercase", [](const Json&) -> NormalizerPtr { return std::make_unique<Lowercase>(); }},
    {"NFC", make_unicode<detail::NormalForm::NFC>},
    {"NFD", make_unicode<detail::NormalForm::NFD>},
    {"NFKC", make_unicode<detail::NormalForm::NFKC>},
    {"NFKD", make_unicode<detail::NormalForm::NFKD>},
    {"Precompiled", detail::make_precompiled},
    {"Prepend",
     [](const Json& c) -> NormalizerPtr {
       return std::make_unique<Prepend>(detail::get_string(c, "prepend", "Prepend normalizer"));
     }},
    {"Replace",
     [](const Json& c) -> NormalizerPtr {
       return std::make_unique<Replace>(detail::parse_pattern(c, "Replace normalizer"),
                                        detail::get_string(c, "content", "Replace normalizer"));
     }},
    {"Sequence", make_sequence},
    {"Strip",
     [](const Json& c) -> NormalizerPtr {
       // Both sides default to true when the member is absent.
       return std::make_unique<Strip>(detail::get_bool(c, "strip_left", "Strip normalizer", true),
                                      detail::get_bool(c, "strip_right", "Strip normalizer", true));
     }},
    {"StripAccents", [](const Json&) -> NormalizerPtr { return std::make_unique<StripAccents>(); }},
};

}  // namespace

std::unique_ptr<const Normalizer> make_normalizer(const Json& config) {
  return detail::make_registered(kNormalizers, config, "normalizer");
}

}  // namespace tokenizers
