#include "float_text.hpp"

#include <charconv>
#include <cmath>

namespace vtts {

std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest round-trip form; the
  // longest float (FLT_MAX or the smallest subnormal) needs under 160 chars.
  char buf[192];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? end : buf);
}

}  // namespace vtts
