#pragma once
// The runtime's error: a code, a readable description, a domain and extra
// facts by name, like the platform's error objects, so callers can pass on its
// debug form unchanged.
#include <expected>
#include <map>
#include <string>

namespace coreml {

struct Error {
  // What went wrong, coarsely; callers branch on it, people read the description.
  enum Code : int {
    Generic = 0,
    FeatureType = 1,       // an input of the wrong kind or shape
    IO = 3,                // a file could not be read or written
    InvalidModel = 10,     // a package or compiled model that breaks the format's rules
    Unsupported = 12,      // valid in the format, not run by this runtime
  };

  int code = Generic;
  std::string description;
  std::string domain = "com.velmur.coreml";
  std::map<std::string, std::string> user_info;

  // NSError { code: 10, localizedDescription: "…", domain: "…", userInfo: {"path": "…"}, .. }
  std::string debug_string() const;
  // The description alone.
  const std::string& to_string() const noexcept { return description; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(int code, std::string description) {
  return std::unexpected(Error{code, std::move(description), "com.velmur.coreml", {}});
}

}  // namespace coreml
