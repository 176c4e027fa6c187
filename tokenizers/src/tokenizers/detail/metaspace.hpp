#pragma once
// Options shared by the Metaspace pre-tokeniser and decoder.
#include <string_view>

#include "tokenizers/detail/json_fwd.hpp"

namespace tokenizers::detail {

// When the ▁ marker is put in front of a piece: "first" only before the piece
// that starts the input, "always" before every piece, "never" not at all.
enum class PrependScheme { First, Never, Always };

struct MetaspaceOptions {
  char32_t replacement;
  PrependScheme scheme;
  bool split;
};

// Reads replacement, prepend_scheme (default "always"; the legacy
// add_prefix_space=false means "never") and split (default true).
MetaspaceOptions read_metaspace(const Json& config, std::string_view what);
std::string_view scheme_name(PrependScheme scheme);

}  // namespace tokenizers::detail
