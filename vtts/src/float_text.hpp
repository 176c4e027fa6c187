#pragma once
// Display text of a float in messages: the shortest decimal that reads back as
// the same value, never in exponent form ("-1", "-0.5", "100000000000000000000",
// "0.0001"); "NaN", "inf" and "-inf" for the non-finite values.
#include <string>

namespace vtts {

std::string float_text(float value);

}  // namespace vtts
