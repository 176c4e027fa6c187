#pragma once
// Reading a one-byte enumeration from JSON text: the variant's name as a string
// ("erf"), or an object whose only key is the name and whose value is null
// ({"erf": null}). Names compare exactly. Messages carry the reader's position
// ("... at line 1 column 7").
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vtts::detail {

// The index of the variant in `names`, or the message:
//   "unknown variant `Erf`, expected `tanh` or `erf` at line 1 column 5"
//   "invalid type: integer `3`, expected enum Gelu at line 1 column 1"
[[nodiscard]] std::expected<std::size_t, std::string> read_unit_variant(std::string_view json,
                                                                        std::span<const std::string_view> names,
                                                                        std::string_view enum_name);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

}  // namespace vtts::detail
