#pragma once
// The top-level domains of the DNS root zone, for telling a host name from
// two words joined by a full stop.
#include <span>
#include <string_view>

namespace vtts::preprocess::rewrite::tlds {

// The embedded list: upper-case ASCII (internationalised names in xn-- form),
// sorted by bytes.
std::span<const std::string_view> table() noexcept;

// True when the upper-case form of `text` is in the list. Text holding any
// character outside ASCII never matches, whatever its case mapping gives
// (dotless i, long s and the Kelvin sign upper-case to ASCII letters).
bool is_tld(std::string_view text) noexcept;

}  // namespace vtts::preprocess::rewrite::tlds
