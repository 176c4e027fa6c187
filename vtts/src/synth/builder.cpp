#include "synth/builder.hpp"

#include "tok.hpp"

namespace vtts::synth {

SynthBuilder SynthBuilder::tokenizer(std::unique_ptr<Tokenizer> tok) && {
  tokenizer_ = std::move(tok);
  return std::move(*this);
}

Result<std::unique_ptr<Tokenizer>> SynthBuilder::take_tokenizer() {
  if (tokenizer_) return std::move(tokenizer_);
  if (tokenizer_file) {
    auto opened = tok::Tok::open(*tokenizer_file);
    // Always the Tensor kind, even for a read failure: the file is the
    // caller's option, not something this call went looking for.
    if (!opened) return std::unexpected(Error(Error::Tensor{std::move(opened.error())}));
    return std::make_unique<tok::Tok>(std::move(*opened));
  }
  return std::unexpected(Error::unsupported(
      "no tokenizer available: no `tokenizer.json` was found beside the checkpoint, and none was passed to "
      "SynthBuilder::tokenizer or SynthBuilder::tokenizer_file."));
}

}  // namespace vtts::synth
