#pragma once
// The tensor library's error: what layers, the model, the tokenizer and the
// weight store return. One value type with a few shapes:
//   message   - a plain text ("shape mismatch ...")
//   io        - an input/output failure (IoError, with its category)
//   wrapped   - an opaque inner error of another library, never looked into
//   context   - another Error with a context text in front
//   with_path - another Error with the file it concerns
//   with_backtrace - another Error with a diagnostic trace
// Errors are immutable and cheap to copy (shared nodes), safe to move across threads.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tensor {

// Anything that can appear in a chain of causes.
class Cause {
 public:
  virtual ~Cause() = default;
  virtual std::string to_string() const = 0;
  // The next error in the chain, or null.
  virtual const Cause* source() const noexcept { return nullptr; }
};

// Category of an input/output failure (the platform's error kinds).
enum class IoCategory {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view to_string(IoCategory c) noexcept;
IoCategory category_of(std::error_code ec) noexcept;

// An input/output error: category, text and an optional cause of its own.
class IoError final : public Cause {
 public:
  IoError(IoCategory category, std::string message, std::shared_ptr<const Cause> cause = nullptr);
  // From an operating-system error code (errno), with a context text in front:
  // "open /x: No such file or directory".
  static IoError from_errno(int code, std::string_view context = {});
  static IoError from_error_code(std::error_code ec, std::string_view context = {});

  IoCategory category() const noexcept { return category_; }
  const std::string& message() const noexcept { return message_; }
  std::string to_string() const override { return message_; }
  const Cause* source() const noexcept override { return cause_.get(); }

 private:
  IoCategory category_;
  std::string message_;
  std::shared_ptr<const Cause> cause_;
};

class Error final : public Cause {
 public:
  enum class Kind { Message, Io, Wrapped, Context, WithPath, WithBacktrace };

  static Error msg(std::string message);
  static Error io(IoError error);
  static Error wrap(std::shared_ptr<const Cause> inner);
  // Wraps another library's failure given only by its text.
  static Error wrap_text(std::string text);

  Error context(std::string text) const;
  Error with_path(std::filesystem::path path) const;
  Error with_backtrace(std::string backtrace) const;

  Kind kind() const noexcept;
  // Display text: context and path wrappers put their text in front,
  // "{context}: {inner}" and "{path}: {inner}"; a backtrace follows on new lines.
  std::string to_string() const override;
  // Wrappers and io/wrapped are transparent: the cause is the inner error's cause.
  const Cause* source() const noexcept override;

  // Follows context, path and backtrace wrappers to the innermost error.
  const Error& innermost() const noexcept;
  // For Io: the I/O error; for Wrapped: the opaque inner error; for wrappers: the wrapped Error.
  const IoError* as_io() const noexcept;
  const Cause* inner() const noexcept;
  const Error* wrapped_error() const noexcept;  // for Context / WithPath / WithBacktrace
  const std::string& text() const noexcept;     // message, context text or backtrace
  const std::filesystem::path* path() const noexcept;

  bool same_as(const Error& other) const noexcept { return node_ == other.node_; }

  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace tensor

