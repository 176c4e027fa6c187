#pragma once
// The error of the configuration reader (config.json and its nested records).
#include <cstdint>
#include <string>

namespace vtts::json {

struct Error {
  std::string message;  // "missing field `flow_lm`"
  // 1-based line and column of the byte at fault; the column counts bytes.
  uint64_t line = 0;
  uint64_t column = 0;

  // "missing field `flow_lm` at line 1 column 2"; the message alone without a place.
  std::string to_string() const;
};

}  // namespace vtts::json
