#pragma once
// Zip archives written byte by byte (stored entries with real CRC-32s from
// zlib), with every header field that an archive reader checks open to
// change, so a test can build exactly the malformed archive it needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmur::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t external_attributes = 0100644u << 16;  // a regular file, rw-r--r--
  std::string central_extra;
  std::string central_comment;
  std::optional<std::string> local_name;            // differs from the central name
  std::optional<std::uint16_t> local_flags;
  std::optional<std::uint16_t> local_method;
  std::optional<std::uint32_t> uncompressed_size;  // central directory only
};

struct ZipLayout {
  std::string comment;
  std::optional<std::uint16_t> comment_length;  // as stored, when it should lie
  std::string between_directory_and_end;        // e.g. a ZIP64 locator
  std::string after_end;
  std::optional<std::uint16_t> this_disk, directory_disk, entries_on_disk, entries_total;
};

std::uint32_t crc32(std::string_view data);

std::string build_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

}  // namespace velmur::testing
