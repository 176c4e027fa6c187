#pragma once
// JSON-lines files (voice lists, voice catalogs): read whole as UTF-8; lines
// end at LF, a CR before it dropped; numbered from 1 with blank lines counted
// but skipped; each other line one JSON document. A fault on line N reads
// "{path}:{N}: {fault}".
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "error.hpp"

namespace vtts::detail {

// Calls `line` with each line that holds more than Unicode White_Space, and
// its number; stops at and returns the first failure.
[[nodiscard]] Result<void> for_each_json_line(
    std::string_view text, const std::function<Result<void>(std::string_view line, std::size_t number)>& line);

// `InvalidData` "{path}:{number}: {fault}", the path in its display form.
[[nodiscard]] Error json_line_fault(const std::filesystem::path& path, std::size_t number, std::string_view fault);

}  // namespace vtts::detail
