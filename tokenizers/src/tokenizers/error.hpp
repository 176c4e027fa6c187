#pragma once
// The tokenizer library's error: one message, a lower-case sentence naming the
// culprit ("unknown model type \"Foo\"; accepted: BPE, Unigram, ...").
#include <string>
#include <utility>

namespace tokenizers {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace tokenizers
