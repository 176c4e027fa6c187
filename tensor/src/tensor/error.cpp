/*
 * Builds the library's error values: it maps platform error codes to I/O categories and their
 * display words, makes IoError texts from error codes with an optional context in front, and
 * builds Error chains out of immutable shared nodes. Each factory or wrapper allocates one Node. A
 * wrapper stores a copy of the previous Error in its inner field, so a chain is a linked list from
 * the outermost wrapper inwards. to_string, source and innermost walk that list recursively or in
 * a loop. Copying an Error shares its node.
 */
#include "tensor/error.hpp"

#include <cerrno>
#include <cstring>
#include <variant>

namespace tensor {

// An enum value matching no case reaches the final return, so it also reads "other error".
std::string_view to_string(IoCategory c) noexcept {
  switch (c) {
    case IoCategory::NotFound: return "entity not found";
    case IoCategory::PermissionDenied: return "permission denied";
    case IoCategory::AlreadyExists: return "entity already exists";
    case IoCategory::InvalidInput: return "invalid input parameter";
    case IoCategory::InvalidData: return "invalid data";
    case IoCategory::UnexpectedEof: return "unexpected end of file";
    case IoCategory::Interrupted: return "operation interrupted";
    case IoCategory::Unsupported: return "unsupported";
    case IoCategory::OutOfMemory: return "out of memory";
    case IoCategory::Other: break;
  }
  return "other error";
}

IoCategory category_of(std::error_code ec) noexcept {
  // Only generic and system codes are read as errno numbers; a code of another category numbered
  // like ENOENT still maps to Other.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return IoCategory::Other;
  switch (ec.value()) {
    case ENOENT: return IoCategory::NotFound;
    // Several errno values can share one category. InvalidData and UnexpectedEof never come from
    // this mapping.
    case EACCES:
    case EPERM: return IoCategory::PermissionDenied;
    case EEXIST: return IoCategory::AlreadyExists;
    case EINVAL: return IoCategory::InvalidInput;
    case EINTR: return IoCategory::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoCategory::Unsupported;
    case ENOMEM: return IoCategory::OutOfMemory;
    default: return IoCategory::Other;
  }
}

IoError::IoError(IoCategory category, std::string message, std::shared_ptr<const Cause> cause)
    : category_(category), message_(std::move(message)), cause_(std::move(cause)) {}

IoError IoError::from_error_code(std::error_code ec, std::string_view context) {
  std::string text = ec.message();
  // With context "open /x", the text becomes "open /x: " followed by the code's own message; an
  // empty context adds no colon.
  if (!context.empty()) text = std::string(context) + ": " + text;
  return IoError(category_of(ec), std::move(text));
}

IoError IoError::from_errno(int code, std::string_view context) {
  // The generic category lets category_of read the number directly as an errno value.
  return from_error_code(std::error_code(code, std::generic_category()), context);
}

// Only the fields for its kind are filled. inner is set for Context, WithPath and WithBacktrace
// only.
struct Error::Node {
  Kind kind;
  std::string text;  // message, context text or backtrace
  std::optional<IoError> io;
  std::shared_ptr<const Cause> opaque;
  std::optional<Error> inner;  // wrapped Error of the three wrappers
  std::filesystem::path path;
};

namespace {
struct TextCause final : Cause {
  explicit TextCause(std::string t) : text(std::move(t)) {}
  std::string to_string() const override { return text; }
  std::string text;
};
}  // namespace

Error Error::msg(std::string message) {
  // The initializers follow Node's field order: kind, text, io, opaque, inner, path.
  return Error(std::make_shared<const Node>(Node{Kind::Message, std::move(message), {}, {}, {}, {}}));
}

Error Error::io(IoError error) {
  return Error(std::make_shared<const Node>(Node{Kind::Io, {}, std::move(error), {}, {}, {}}));
}

Error Error::wrap(std::shared_ptr<const Cause> inner) {
  return Error(std::make_shared<const Node>(Node{Kind::Wrapped, {}, {}, std::move(inner), {}, {}}));
}

Error Error::wrap_text(std::string text) { return wrap(std::make_shared<TextCause>(std::move(text))); }

Error Error::context(std::string text) const {
  // *this is copied into the new node, so the wrapped error keeps its shared node unchanged.
  return Error(std::make_shared<const Node>(Node{Kind::Context, std::move(text), {}, {}, *this, {}}));
}

Error Error::with_path(std::filesystem::path path) const {
  return Error(std::make_shared<const Node>(Node{Kind::WithPath, {}, {}, {}, *this, std::move(path)}));
}

Error Error::with_backtrace(std::string backtrace) const {
  return Error(
      std::make_shared<const Node>(Node{Kind::WithBacktrace, std::move(backtrace), {}, {}, *this, {}}));
}

Error::Kind Error::kind() const noexcept { return node_->kind; }

// Builds the text from the outside in. For example, a WithPath "p" over a Context "c" over a
// Message "bad" gives "p: c: bad". A Wrapped node with a null cause gives an empty string.
std::string Error::to_string() const {
  switch (node_->kind) {
    case Kind::Message: return node_->text;
    case Kind::Io: return node_->io->to_string();
    case Kind::Wrapped: return node_->opaque ? node_->opaque->to_string() : std::string();
    case Kind::Context: return node_->text + ": " + node_->inner->to_string();
    case Kind::WithPath: return node_->path.string() + ": " + node_->inner->to_string();
    case Kind::WithBacktrace: return node_->inner->to_string() + "\n" + node_->text;
  }
  return {};
}

// Wrappers pass the call on, so any depth of them yields the cause of the innermost Message, Io or
// Wrapped node.
const Cause* Error::source() const noexcept {
  switch (node_->kind) {
    case Kind::Message: return nullptr;
    case Kind::Io: return node_->io->source();
    case Kind::Wrapped: return node_->opaque ? node_->opaque->source() : nullptr;
    case Kind::Context:
    case Kind::WithPath:
    case Kind::WithBacktrace: return node_->inner->source();
  }
  return nullptr;
}

const Error& Error::innermost() const noexcept {
  const Error* e = this;
  while (e->node_->inner) e = &*e->node_->inner;
  return *e;
}

const IoError* Error::as_io() const noexcept { return node_->io ? &*node_->io : nullptr; }
// Unlike wrapped_error, this returns the IoError or the opaque cause for those kinds. It is null
// for a Message.
const Cause* Error::inner() const noexcept {
  if (node_->kind == Kind::Io) return &*node_->io;
  if (node_->kind == Kind::Wrapped) return node_->opaque.get();
  return node_->inner ? &*node_->inner : nullptr;
}
const Error* Error::wrapped_error() const noexcept { return node_->inner ? &*node_->inner : nullptr; }
const std::string& Error::text() const noexcept { return node_->text; }
const std::filesystem::path* Error::path() const noexcept {
  // Only a WithPath node answers; a wrapper around one returns null.
  return node_->kind == Kind::WithPath ? &node_->path : nullptr;
}

}  // namespace tensor
