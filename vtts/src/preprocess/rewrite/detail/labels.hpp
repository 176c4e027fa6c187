#pragma once
// Host names as the e-mail and web-address passes read them: labels joined by
// full stops, then whatever follows.
#include <string>
#include <string_view>
#include <vector>

#include "preprocess/settings.hpp"

namespace vtts::preprocess::rewrite::detail {

enum class LabelChars : bool {
  Ascii,    // ASCII letters, digits and hyphen-minus
  Unicode,  // alphanumeric characters (Alphabetic or Numeric) and hyphen-minus
};

// Bytes of the longest run of label characters at the start of `s`.
std::size_t label_run(std::string_view s, LabelChars chars) noexcept;

struct Host {
  std::vector<std::string_view> labels;  // empty when `s` does not start with a label
  std::string_view rest;                 // what follows the last label
};

// The first label, then further labels while the rest is a full stop followed
// by a non-empty label (a full stop that no label follows stays in the rest).
Host split_host(std::string_view s, LabelChars chars);

// The pieces joined with single spaces.
std::string join(const std::vector<std::string>& parts);

// The spoken name of one of @ + : / - . _ in `lang`.
std::string_view symbol(Lang lang, char c) noexcept;

}  // namespace vtts::preprocess::rewrite::detail
