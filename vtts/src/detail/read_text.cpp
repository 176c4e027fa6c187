/*
 * Reads a whole file into a string in 64 KiB chunks, then rejects it unless the bytes are valid
 * UTF-8, reporting every failure as an IoError.
 */
#include "detail/read_text.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "base/utf8.hpp"

namespace vtts::detail {

std::expected<std::string, tensor::IoError> read_utf8_file(const std::filesystem::path& path) {
  // The glibc "e" mode flag sets close-on-exec, and the unique_ptr closes the file on every return
  // path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::unexpected(tensor::IoError::from_errno(errno));
  std::string data;
  try {
    char buffer[1 << 16];
    while (true) {
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
      data.append(buffer, n);
      // A short read means either end of file or an error, and ferror tells which; EIO is used
      // when errno is zero.
      if (n < sizeof buffer) {
        if (std::ferror(file.get())) return std::unexpected(tensor::IoError::from_errno(errno ? errno : EIO));
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(tensor::IoError(tensor::IoCategory::OutOfMemory, "out of memory"));
  }
  if (!base::utf8::is_valid(data)) {
    return std::unexpected(tensor::IoError(tensor::IoCategory::InvalidData, "stream did not contain valid UTF-8"));
  }
  return data;
}

}  // namespace vtts::detail
