/*
 * Small helpers for the in-memory program: readable element type names, a float-type test, lookup
 * of an operation's bindings by parameter name, and shape formatting such as "[2, 3]".
 */
#include "coreml/program.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace coreml {

std::string_view to_string(ElemType t) noexcept {
  switch (t) {
    case ElemType::Bool: return "bool";
    case ElemType::String: return "string";
    case ElemType::F16: return "fp16";
    case ElemType::F32: return "fp32";
    case ElemType::I32: return "int32";
  }
  // Reached only for a value cast from an integer outside the five enumerators.
  return "unknown";
}

bool is_float(ElemType t) noexcept { return t == ElemType::F16 || t == ElemType::F32; }

const std::vector<std::string>* Operation::bound(std::string_view param) const noexcept {
  for (const auto& [name, values] : inputs)
    if (name == param) return &values;
  return nullptr;
}

std::string shape_string(std::span<const size_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace coreml
