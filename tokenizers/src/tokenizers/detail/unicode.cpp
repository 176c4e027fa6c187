/*
 * Answers character-class questions with ASCII fast paths and ICU properties for everything else,
 * and wraps ICU normalisation and grapheme segmentation. Both normalize and graphemes skip ICU
 * entirely for pure ASCII text. graphemes clones one process-wide break iterator per thread, and
 * prepare_graphemes builds that prototype ahead of use. When ICU fails, normalize returns the
 * input unchanged and graphemes counts one cluster per code point.
 */
#include "tokenizers/detail/unicode.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace tokenizers::detail {

bool is_whitespace(char32_t c) noexcept {
  // ASCII whitespace is space plus 0x09 to 0x0D: tab, line feed, vertical tab, form feed and
  // carriage return.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Outside ASCII, decimal, letter and other numbers all count, so vulgar fractions and Roman
  // numeral chars are numeric.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  return (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_punctuation(char32_t c) noexcept {
  if (c < 0x80) {
    // The four ranges cover every printable ASCII char that is not a letter, digit or space. So
    // symbols such as $, + and < count here even though their general category is not P.
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_other(char32_t c) noexcept {
  // There is no ASCII shortcut: control chars such as tab and newline are Cc, so they count as
  // other.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) &
          (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0;
}

bool is_mark_nonspacing(char32_t c) noexcept {
  // ASCII is ruled out up front, since no ASCII char is Mn.
  return c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    // ASCII lowers by adding 32, and only for A to Z. Other chars take the full mapping, which may
    // append more than one code point.
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  for (char32_t l : base::unicode::to_lower(c)) base::utf8::append(out, l);
}

std::string normalize(NormalForm form, std::string_view text) {
  bool ascii = true;
  for (unsigned char b : text) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);  // every normal form leaves ASCII alone
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  // If ICU cannot supply the normaliser, the input comes back unchanged instead of raising an
  // error; the same holds for a failed normalisation below.
  if (U_FAILURE(status) || !n) return std::string(text);
  std::string out;
  // Leaves a quarter of extra room for forms that grow the text.
  out.reserve(text.size() + text.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                   status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

namespace {

// ICU loads its break rules on first use behind its own once-flag, whose
// atomics a thread sanitizer cannot see; creating the one iterator under a
// C++ static (and cloning it per thread) orders that load before every use.
const icu::BreakIterator* grapheme_prototype() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return prototype.get();
}

}  // namespace

void prepare_graphemes() { (void)grapheme_prototype(); }

// lengths is cleared first, so it ends up holding only this text's clusters; empty text gives no
// lengths.
void graphemes(std::string_view text, std::basic_string<uint32_t>& lengths) {
  lengths.clear();
  bool ascii = true;
  for (unsigned char b : text) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // In ASCII only CR LF joins into one cluster.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        lengths.push_back(2);
        ++i;
      } else {
        lengths.push_back(1);
      }
    }
    return;
  }
  struct Iter {
    std::unique_ptr<icu::BreakIterator> it;
    Iter() {
      if (const icu::BreakIterator* p = grapheme_prototype()) it.reset(p->clone());
    }
  };
  // Each thread clones the prototype once and then reuses it, so threads never share iterator
  // state.
  thread_local Iter iter;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // Without an iterator or a UText, each code point counts as its own cluster.
  if (!iter.it || U_FAILURE(status)) {
    if (ut) utext_close(ut);
    for (auto ch : base::utf8::chars(text)) lengths.push_back(static_cast<uint32_t>(ch.length));
    return;
  }
  iter.it->setText(ut, status);
  // Lengths are the differences between successive boundaries. Example: "e" followed by the 2-byte
  // U+0301 gives a single length of 3.
  int32_t prev = iter.it->first();
  for (int32_t pos = iter.it->next(); pos != icu::BreakIterator::DONE; pos = iter.it->next()) {
    lengths.push_back(static_cast<uint32_t>(pos - prev));
    prev = pos;
  }
  utext_close(ut);
}

}  // namespace tokenizers::detail
