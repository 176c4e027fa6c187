#pragma once
// Errors of the application-side speech runtime.
#include <stdexcept>
#include <string>

namespace velmur_tts {

// The runtime's own failure: its description is the whole message.
class VelmurError : public std::runtime_error {
 public:
  explicit VelmurError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

// An asynchronous operation ended because its stop token was triggered.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("the operation was cancelled") {}
};

// A JSON document that does not decode into the expected type.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transfer that failed below HTTP (name lookup, connection, TLS, time-out).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velmur_tts
