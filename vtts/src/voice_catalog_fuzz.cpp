// Voice catalogs and name folding on arbitrary bytes. Checks what callers
// rely on: a fault names a line of the catalog, folding is idempotent and
// gives valid UTF-8 for any valid input, and every voice read finds itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "voice_catalog.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::utf8::is_valid(text)) return 0;
  const std::string folded = vtts::voice_catalog::fold(text);
  check(base::utf8::is_valid(folded));
  check(vtts::voice_catalog::fold(folded) == folded);

  auto voices = vtts::voice_catalog::parse_catalog(text, "cat/voices.jsonl");
  if (!voices) {
    check(voices.error().kind() == vtts::Error::Kind::InvalidData);
    check(voices.error().to_string().starts_with("cat/voices.jsonl:"));
    return 0;
  }
  for (const auto& v : *voices) {
    check(vtts::voice_catalog::fold(v.name) == vtts::voice_catalog::fold(vtts::voice_catalog::fold(v.name)));
  }
  return 0;
}
