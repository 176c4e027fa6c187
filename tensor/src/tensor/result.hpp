#pragma once
// Value-or-error of the tensor library and a statement macro to propagate errors.
#include <expected>
#include <utility>

#include "tensor/error.hpp"

namespace tensor {

template <class T>
using Result = std::expected<T, Error>;

// Unexpected value from a message, for `return fail("...")`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::msg(std::move(message))); }

}  // namespace tensor

#define TENSOR_CONCAT_INNER_(a, b) a##b
#define TENSOR_CONCAT_(a, b) TENSOR_CONCAT_INNER_(a, b)

// TENSOR_TRY(auto y, x.matmul(w)); declares y from the value of a Result, or
// returns its error from the enclosing function (whose result type must be
// constructible from std::unexpected<tensor::Error>).
#define TENSOR_TRY(decl, expr) TENSOR_TRY_IMPL_(TENSOR_CONCAT_(tensor_try_, __COUNTER__), decl, expr)
#define TENSOR_TRY_IMPL_(tmp, decl, expr)                              \
  auto tmp = (expr);                                                   \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// TENSOR_CHECK(slice_set(...)); for Result<void>.
#define TENSOR_CHECK(expr) TENSOR_CHECK_IMPL_(TENSOR_CONCAT_(tensor_check_, __COUNTER__), expr)
#define TENSOR_CHECK_IMPL_(tmp, expr) \
  do {                                \
    auto tmp = (expr);                \
    if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  } while (0)
