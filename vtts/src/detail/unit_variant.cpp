/*
 * Reads one enumeration name from a standalone JSON text with JsonReader, turning reader errors
 * into their display strings.
 */
#include "detail/unit_variant.hpp"

#include <fmt/format.h>

#include "detail/json_reader.hpp"

namespace vtts::detail {

std::expected<std::size_t, std::string> read_unit_variant(std::string_view json,
                                                          std::span<const std::string_view> names,
                                                          std::string_view enum_name) {
  JsonReader reader(json);
  // The "enum " prefix makes messages read "expected enum Gelu".
  auto index = reader.read_unit_variant(names, fmt::format("enum {}", enum_name));
  if (!index) return std::unexpected(index.error().to_string());
  // finish fails if anything but white space follows the name or object.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  return *index;
}

std::string expected_names(std::span<const std::string_view> names) { return expected_one_of(names); }

}  // namespace vtts::detail
