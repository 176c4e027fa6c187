#pragma once
// A whole file as UTF-8 text, with the operating system's error kept intact
// (a missing file is told apart from other failures by its category).
#include <expected>
#include <filesystem>
#include <string>

#include "tensor/error.hpp"

namespace vtts::detail {

// The file's bytes; InvalidData "stream did not contain valid UTF-8" when they
// are not UTF-8. The error text is the system's alone, without the path.
[[nodiscard]] std::expected<std::string, tensor::IoError> read_utf8_file(const std::filesystem::path& path);

}  // namespace vtts::detail
