#pragma once
// The engine's one error value. Every fallible engine operation returns
// std::expected<T, vtts::Error>; nothing is thrown across the engine's API.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor/error.hpp"

namespace vtts::error {

class Error {
 public:
  struct UnknownVoice {
    std::string name;
    std::vector<std::string> available;
  };
  struct BudgetExceeded {
    std::size_t need = 0;
    std::size_t budget = 0;
  };
  struct VoicePromptTooLong {
    std::size_t frames = 0;
    std::size_t budget = 0;
  };
  struct InvalidArgument { std::string message; };
  struct NotFound { std::string message; };
  struct Unsupported { std::string message; };
  struct InvalidData { std::string message; };
  struct Busy { std::string message; };
  struct Io { tensor::IoError error; };
  struct Tensor { tensor::Error error; };

  enum class Kind {
    UnknownVoice,
    BudgetExceeded,
    VoicePromptTooLong,
    InvalidArgument,
    NotFound,
    Unsupported,
    InvalidData,
    Busy,
    Io,
    Tensor,
  };

  using Value = std::variant<UnknownVoice, BudgetExceeded, VoicePromptTooLong, InvalidArgument,
                             NotFound, Unsupported, InvalidData, Busy, Io, Tensor>;

  // Builds the kinds that carry fields directly: Error{Error::BudgetExceeded{need, budget}}.
  template <typename K>
    requires std::is_constructible_v<Value, K&&>
  explicit Error(K&& kind) : value_(std::forward<K>(kind)) {}

  static Error invalid_argument(std::string_view message);
  static Error not_found(std::string_view message);
  static Error unsupported(std::string_view message);
  static Error invalid_data(std::string_view message);
  static Error busy(std::string_view message);

  // Platform I/O error: kind Io holding it unchanged.
  static Error from_io(tensor::IoError error);
  // Tensor library error: Io when its innermost error (through context, path and
  // backtrace wrappers) is an I/O failure, with the whole outer text; else Tensor.
  static Error from_tensor(tensor::Error error);

  tensor::Error into_tensor_error() const;

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }
  template <typename K>
  const K* get() const noexcept {
    return std::get_if<K>(&value_);
  }

  // The display text of the kind.
  std::string to_string() const;
  // The wrapped error's own cause for Io and Tensor; null for the other kinds.
  const tensor::Cause* source() const noexcept;

 private:
  Value value_;
};

std::string_view to_string(Error::Kind kind) noexcept;

}  // namespace vtts::error

namespace vtts {
using Error = error::Error;

template <typename T>
using Result = std::expected<T, Error>;

// Lifts a tensor-library result into an engine result.
template <typename T>
Result<T> lift(std::expected<T, tensor::Error> r) {
  if (r) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
  return std::unexpected(Error::from_tensor(std::move(r.error())));
}
}  // namespace vtts
