// Voice lists on arbitrary bytes (UTF-8 text, as the file reader hands on).
// Checks what callers rely on: every accepted file stays inside the list's
// folder, and a fault names a line of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "loader/voice_list.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::utf8::is_valid(text)) return 0;
  const std::filesystem::path list = "lists/voices.jsonl";
  auto entries = vtts::loader::parse_voice_catalog(text, list);
  if (!entries) {
    check(entries.error().kind() == vtts::Error::Kind::InvalidData);
    check(entries.error().to_string().starts_with("lists/voices.jsonl:"));
    return 0;
  }
  for (const auto& e : *entries) {
    const std::filesystem::path rel = e.path.lexically_relative("lists");
    check(!rel.empty() && rel.is_relative());
    for (const auto& part : rel) check(part != ".." && part != "." && !part.empty());
    check(e.path.native().find('\0') == std::string::npos);
  }
  return 0;
}
