#pragma once
// Turns exceptions of the standard library (allocation inside a task, thread
// start) into errors where they would otherwise leave an operation.
#include <exception>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "tensor/result.hpp"

namespace tensor::detail {

template <class F>
auto guarded(std::string_view op, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::msg(fmt::format("{}: out of memory", op)));
  } catch (const std::exception& e) {
    return std::unexpected(Error::msg(fmt::format("{}: {}", op, e.what())));
  }
}

}  // namespace tensor::detail
