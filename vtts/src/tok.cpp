/*
 * Implements Tok by handing parsing, encoding and decoding to the tokenizers library. Each failure
 * becomes a tensor::Error that wraps the library or I/O error as an opaque cause, and open also
 * reads the file and adds its path.
 */
#include "tok.hpp"

#include <memory>

#include "base/trace.hpp"
#include "detail/read_text.hpp"

namespace vtts::tok {

namespace {

// The tokenizers library's error, held as an opaque cause.
class TokenizerCause final : public tensor::Cause {
 public:
  explicit TokenizerCause(tokenizers::Error error) : error_(std::move(error)) {}
  std::string to_string() const override { return error_.message(); }

 private:
  tokenizers::Error error_;
};

// The cause keeps the library error, so to_string on the result reports the library's own message.
tensor::Error opaque(tokenizers::Error error) {
  return tensor::Error::wrap(std::make_shared<const TokenizerCause>(std::move(error)));
}

// An I/O failure is held opaquely too: converting the tokenizer's error into
// the engine's gives kind Tensor, never Io.
tensor::Error opaque(tensor::IoError error) {
  return tensor::Error::wrap(std::make_shared<const tensor::IoError>(std::move(error)));
}

}  // namespace

std::expected<Tok, tensor::Error> Tok::open(const std::filesystem::path& path) {
  base::trace::event(base::trace::Level::Info, "vtts::tok", "loading Hugging Face tokenizer",
                     {base::trace::debug_field("path", path.string())});
  auto text = detail::read_utf8_file(path);
  // Read and UTF-8 failures get the same path wrapper as parse failures, so callers see WithPath
  // around a Wrapped cause in both cases.
  if (!text) return std::unexpected(opaque(std::move(text.error())).with_path(path));
  auto tokenizer = tokenizers::Tokenizer::from_json(*text);
  if (!tokenizer) return std::unexpected(opaque(std::move(tokenizer.error())).with_path(path));
  return Tok(std::move(*tokenizer));
}

std::expected<Tok, tensor::Error> Tok::from_bytes(std::string_view bytes) {
  auto tokenizer = tokenizers::Tokenizer::from_json(bytes);
  // With no file involved there is no path wrapper, and the error's kind stays Wrapped.
  if (!tokenizer) return std::unexpected(opaque(std::move(tokenizer.error())));
  return Tok(std::move(*tokenizer));
}

std::expected<std::vector<uint32_t>, tensor::Error> Tok::encode(std::string_view text) const {
  auto ids = tokenizer_.encode(text);
  if (!ids) return std::unexpected(opaque(std::move(ids.error())));
  return std::move(*ids);
}

std::expected<std::string, tensor::Error> Tok::decode(std::span<const uint32_t> ids) const {
  // Special ids are dropped from the decoded text, as the interface promises.
  auto text = tokenizer_.decode(ids, /*skip_special_tokens=*/true);
  if (!text) return std::unexpected(opaque(std::move(text.error())));
  return std::move(*text);
}

}  // namespace vtts::tok
