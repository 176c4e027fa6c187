/*
 * Turns a path into message text: its native bytes with invalid UTF-8 replaced, optionally quoted
 * with escapes.
 */
#include "detail/path_text.hpp"

#include "base/utf8.hpp"
#include "detail/quote.hpp"

namespace vtts::detail {

std::string path_display(const std::filesystem::path& path) { return base::utf8::to_valid(path.native()); }

std::string path_quoted(const std::filesystem::path& path) { return debug_quoted(path_display(path)); }

}  // namespace vtts::detail
