#pragma once
// The one error of the updater. `invalid` carries one of the updater's fixed,
// user-facing sentences; `system` passes on a file, process or network error in
// the words of the failing call. Either way the message is what the user sees.
#include <expected>
#include <string>
#include <utility>

namespace update_core {

struct UpdateFailure {
  enum class Kind { invalid, system };

  Kind kind = Kind::invalid;
  std::string message;

  static UpdateFailure invalid(std::string message) { return {Kind::invalid, std::move(message)}; }
  static UpdateFailure system(std::string message) { return {Kind::system, std::move(message)}; }

  const std::string& localizedDescription() const noexcept { return message; }
  bool operator==(const UpdateFailure&) const = default;
};

template <class T>
using Result = std::expected<T, UpdateFailure>;

inline std::unexpected<UpdateFailure> fail_invalid(std::string message) {
  return std::unexpected(UpdateFailure::invalid(std::move(message)));
}
inline std::unexpected<UpdateFailure> fail_system(std::string message) {
  return std::unexpected(UpdateFailure::system(std::move(message)));
}

}  // namespace update_core
