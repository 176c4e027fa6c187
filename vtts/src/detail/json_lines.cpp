/*
 * Splits JSON-lines text into numbered, non-blank lines for a per-line callback, and formats the
 * path:line error that a caller reports for a bad line.
 */
#include "detail/json_lines.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "detail/path_text.hpp"

namespace vtts::detail {

Result<void> for_each_json_line(std::string_view text,
                                const std::function<Result<void>(std::string_view line, std::size_t number)>& line) {
  std::size_t number = 0;
  // Text after the last line feed is a line only when not empty.
  while (!text.empty()) {
    // The number rises before the blank check, so in "a\n\nb" the line b is number 3.
    ++number;
    const std::size_t lf = text.find('\n');
    std::string_view current = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // A CR is dropped only when a LF follows it, so an unterminated last line keeps a trailing CR.
    if (lf != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
    if (base::unicode::trim(current).empty()) continue;
    if (auto ok = line(current, number); !ok) return ok;
  }
  return {};
}

Error json_line_fault(const std::filesystem::path& path, std::size_t number, std::string_view fault) {
  return Error::invalid_data(fmt::format("{}:{}: {}", path_display(path), number, fault));
}

}  // namespace vtts::detail
