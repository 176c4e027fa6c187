// config.json reading on arbitrary bytes: it must end in a configuration or an
// error whose place lies inside the text (or just past its end), never in a
// crash, a hang on deep nesting or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "conditioners/config.hpp"
#include "tts_model/config.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void check_place(const R& r, std::string_view text) {
  if (r) return;
  const auto& e = r.error();
  check(!e.message.empty());
  check(e.line >= 1 && e.column >= 1);
  check(e.line <= 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
  check(e.column <= text.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_place(vtts::tts_model::parse_tts_config(text), text);
  check_place(vtts::conditioners::parse_conditioner_config(text), text);
  check_place(vtts::flow_lm::parse_flow_lm_config(text), text);
  return 0;
}
