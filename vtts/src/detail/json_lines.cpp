#include "detail/json_lines.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "detail/path_text.hpp"

namespace vtts::detail {

namespace {

std::expected<std::string, tensor::IoError> read_all(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::unexpected(tensor::IoError::from_errno(errno));
  std::string data;
  char buffer[1 << 16];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    data.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return std::unexpected(tensor::IoError::from_errno(errno ? errno : EIO));
      break;
    }
  }
  return data;
}

}  // namespace

std::expected<std::string, tensor::IoError> read_text_file(const std::filesystem::path& path) {
  std::expected<std::string, tensor::IoError> text;
  try {
    text = read_all(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(tensor::IoError(tensor::IoCategory::OutOfMemory, "out of memory"));
  }
  if (text && !base::utf8::is_valid(*text)) {
    return std::unexpected(tensor::IoError(tensor::IoCategory::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

Result<void> for_each_json_line(std::string_view text,
                                const std::function<Result<void>(std::string_view line, std::size_t number)>& line) {
  std::size_t number = 0;
  // Text after the last line feed is a line only when not empty.
  while (!text.empty()) {
    ++number;
    const std::size_t lf = text.find('\n');
    std::string_view current = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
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
