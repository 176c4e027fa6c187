/*
 * Builds the engine error. Factories wrap a message or a lower-level error in one variant
 * alternative, and to_string renders each alternative with a visitor. Conversions to and from the
 * tensor library's error keep I/O failures as Io both ways. kind() and the name table both rely on
 * the variant's alternative order.
 */
#include "error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vtts::error {

Error Error::invalid_argument(std::string_view m) { return Error(InvalidArgument{std::string(m)}); }
Error Error::not_found(std::string_view m) { return Error(NotFound{std::string(m)}); }
Error Error::unsupported(std::string_view m) { return Error(Unsupported{std::string(m)}); }
Error Error::invalid_data(std::string_view m) { return Error(InvalidData{std::string(m)}); }
Error Error::busy(std::string_view m) { return Error(Busy{std::string(m)}); }

Error Error::from_io(tensor::IoError error) { return Error(Io{std::move(error)}); }

Error Error::from_tensor(tensor::Error error) {
  // innermost looks through wrapper layers, so an I/O failure under context or a path still
  // becomes Io. The category comes from the inner error, but the message is the full outer text,
  // path included.
  const tensor::Error& inner = error.innermost();
  if (const tensor::IoError* io = inner.as_io()) {
    return Error(Io{tensor::IoError(io->category(), error.to_string())});
  }
  return Error(Tensor{std::move(error)});
}

tensor::Error Error::into_tensor_error() const {
  // Io and Tensor return their wrapped error; every other kind becomes a plain message error with
  // the same display text.
  if (const auto* io = get<Io>()) return tensor::Error::io(io->error);
  if (const auto* t = get<Tensor>()) return t->error;
  return tensor::Error::msg(to_string());
}

std::string Error::to_string() const {
  struct Visitor {
    std::string operator()(const UnknownVoice& v) const {
      // fmt::join separates the names with ", "; an empty list leaves the sentence ending in "has
      // ".
      return fmt::format("no voice '{}' is registered; this model has {}", v.name,
                         fmt::join(v.available, ", "));
    }
    std::string operator()(const BudgetExceeded& v) const {
      return fmt::format(
          "needs a KV budget of {} but the session was primed with {}; build the session with a "
          "larger max_seq_len, or split the text",
          v.need, v.budget);
    }
    std::string operator()(const VoicePromptTooLong& v) const {
      return fmt::format(
          "the voice prompt alone is {} frames, which does not fit a KV budget of {}; build the "
          "session with a larger max_seq_len, or use a shorter voice prompt",
          v.frames, v.budget);
    }
    std::string operator()(const InvalidArgument& v) const { return v.message; }
    std::string operator()(const NotFound& v) const { return v.message; }
    std::string operator()(const Unsupported& v) const { return v.message; }
    std::string operator()(const InvalidData& v) const { return v.message; }
    std::string operator()(const Busy& v) const { return v.message; }
    std::string operator()(const Io& v) const { return v.error.to_string(); }
    std::string operator()(const Tensor& v) const { return v.error.to_string(); }
  };
  return std::visit(Visitor{}, value_);
}

const tensor::Cause* Error::source() const noexcept {
  if (const auto* io = get<Io>()) return io->error.source();
  if (const auto* t = get<Tensor>()) return t->error.source();
  return nullptr;
}

std::string_view to_string(Error::Kind kind) noexcept {
  // Indexed by Kind, so entries must keep the enum's order; a new kind needs its name at the
  // matching position.
  static constexpr std::string_view names[] = {
      "UnknownVoice", "BudgetExceeded", "VoicePromptTooLong", "InvalidArgument", "NotFound",
      "Unsupported",  "InvalidData",    "Busy",               "Io",              "Tensor",
  };
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace vtts::error
