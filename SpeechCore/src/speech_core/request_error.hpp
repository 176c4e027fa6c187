#pragma once
// The runtime's error for refused markup and for a speech model that is not
// available. It has no description of its own: what() is the generic text a
// status line shows for such an error.
#include <exception>

namespace speech_core {

class RequestError : public std::exception {
 public:
  enum class Code { invalidMarkup, modelUnavailable };

  static RequestError invalidMarkup() { return RequestError(Code::invalidMarkup); }
  static RequestError modelUnavailable() { return RequestError(Code::modelUnavailable); }

  explicit RequestError(Code code) noexcept : code_(code) {}
  Code code() const noexcept { return code_; }
  const char* what() const noexcept override;

  friend bool operator==(const RequestError& a, const RequestError& b) noexcept {
    return a.code_ == b.code_;
  }

 private:
  Code code_;
};

}  // namespace speech_core
