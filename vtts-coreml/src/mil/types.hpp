#pragma once
// Values of an ML program under construction: element types and named values.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace CoreML::Specification::MILSpec {
class ValueType;
class Value;
}  // namespace CoreML::Specification::MILSpec

namespace vtts_coreml::mil {

// Element type of a value. Strings and booleans only ever appear as operation
// parameters, never as model inputs or outputs.
enum class DType : std::uint8_t { F32, F16, I32, Str, Bool };

// The format's MIL data type code: F32 11, F16 10, I32 23, Str 2, Bool 1.
[[nodiscard]] std::int32_t mil_code(DType dtype) noexcept;

// The model feature's multi-array type: F32 65568, F16 65552, I32 131104;
// Str and Bool are refused with a message.
[[nodiscard]] std::expected<std::int32_t, std::string> array(DType dtype);

// A named value of the program: a function input, a constant or an
// operation's output. Copies are independent.
struct Var {
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::size_t> shape;  // one size per axis; empty for a scalar
};

// A tensor type of `dtype` with one constant dimension per size.
[[nodiscard]] CoreML::Specification::MILSpec::ValueType tensor_type(DType dtype,
                                                                    const std::vector<std::size_t>& shape);

// A rank-0 string tensor holding exactly `text`.
[[nodiscard]] CoreML::Specification::MILSpec::Value str_value(std::string_view text);

}  // namespace vtts_coreml::mil
