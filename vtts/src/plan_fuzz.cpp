// Normalisation and planning on arbitrary bytes. The first byte picks the
// language (or off) and the token limit; the rest is the text. Checks the
// invariants callers rely on: valid UTF-8 out, chunks whose ids are those of
// their prepared text, and fitted chunks within the limit unless they are one
// character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "plan.hpp"
#include "preprocess/normalize.hpp"
#include "testing/fake_tokenizers.hpp"
#include "tts_model/text_prompt.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using vtts::preprocess::Lang;
  using vtts::preprocess::Normalize;
  using vtts::preprocess::rewrite::Rules;

  const uint8_t head = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t lang_index = head % 6;  // 5: off
  const std::size_t limit = 1 + (head >> 3) % 24;
  Normalize normalize = lang_index == 5 ? Normalize::off()
                                        : Normalize{(head & 4) ? Rules::all() : Rules::defaults(),
                                                    vtts::preprocess::all_langs[lang_index]};

  if (normalize.lang) check(base::utf8::is_valid(vtts::preprocess::normalize_text(text, *normalize.lang, normalize.rules)));

  static const vtts::testing::CharTokenizer tok;
  auto planned = vtts::plan::chunks(tok, text, normalize, limit, 12.5);
  if (!planned) return 0;  // only the empty-text error is possible with this tokenizer
  auto fitted = vtts::plan::fit(std::move(*planned), limit, tok, 12.5);
  check(fitted.has_value());
  for (const auto& chunk : *fitted) {
    check(base::utf8::is_valid(chunk.text));
    check(chunk.tokens == *tok.encode(vtts::tts_model::prepare_text_prompt(chunk.text).text));
    check(chunk.tokens.size() <= limit || base::utf8::char_count(base::unicode::trim(chunk.text)) <= 1);
  }
  return 0;
}
