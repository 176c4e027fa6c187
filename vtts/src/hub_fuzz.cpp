// Hub references on arbitrary bytes. Checks what callers rely on: only text
// with the exact scheme is a reference, a reference prints back as the text
// it was read from, and its repository is one "owner/name" pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vtts::hub::HubSource::parse(text);
  if (!parsed) {
    check(parsed.error().kind() == vtts::Error::Kind::InvalidArgument);
    check(text.starts_with(vtts::hub::scheme));
    return 0;
  }
  if (!*parsed) {
    check(!text.starts_with(vtts::hub::scheme));
    return 0;
  }
  const auto& source = **parsed;
  check(source.to_string() == text);
  const std::string_view repo = source.repo();
  const std::size_t slash = repo.find('/');
  check(slash != std::string_view::npos && slash > 0 && slash + 1 < repo.size());
  check(repo.find('/', slash + 1) == std::string_view::npos && repo.find('@') == std::string_view::npos);
  check(!source.revision() || !source.revision()->empty());
  check(source.url().ends_with(repo));
  auto again = vtts::hub::HubSource::parse(source.to_string());
  check(again && *again && **again == source);
  return 0;
}
