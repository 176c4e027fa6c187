/*
 * Builds stored zip archives in memory for tests. Each ZipEntry becomes a local header followed by
 * its data, then a central directory record; one end record described by ZipLayout closes the
 * archive. Every field defaults to what matches the entries, and each optional field overrides a
 * single header, so a test can make the local and central copies disagree or make the end record
 * lie. crc32, put16 and put32 supply the checksums and the little-endian integers that every
 * record uses.
 */
#pragma once
// Test support: zip archives written byte by byte (stored entries with real
// CRC-32s), with every header field that the inspection reads open to change.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace update_core::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  // The upper 16 bits hold the Unix mode, which is where the central directory keeps it for
  // archives made on Unix.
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

// Table-driven reflected CRC-32. The table is built once, on the first call; the register starts
// at all ones and is inverted at the end, so an empty string gives 0.
inline std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Little-endian: put16(out, 0x031E) appends 0x1E and then 0x03, and any bits above the low 16 are
// dropped.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string build_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {}) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    // Each local header's offset is recorded before the header is written, and the matching
    // central record points to it.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    const std::string& local_name = e.local_name.value_or(e.name);
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, e.local_flags.value_or(e.flags));
    put16(out, e.local_method.value_or(e.method));
    put16(out, 0);  // time
    put16(out, 0x21);  // date
    put32(out, crc32(e.data));
    // The compressed and uncompressed sizes are both the data's length, because the data is
    // appended exactly as given.
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, 0);
    out += local_name;
    out += e.data;
  }
  // The directory starts right after the last entry's data; with no entries it sits at offset 0.
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += "PK\x01\x02";
    put16(out, 0x031E);  // made by: Unix
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc32(e.data));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(e.central_extra.size()));
    put16(out, static_cast<std::uint32_t>(e.central_comment.size()));
    put16(out, 0);
    put16(out, 0);
    put32(out, e.external_attributes);
    put32(out, offsets[i]);
    out += e.name;
    out += e.central_extra;
    out += e.central_comment;
  }
  // This is measured before between_directory_and_end is appended, so the inserted bytes lie
  // between the directory and the end record without being counted in the directory's size or
  // moving its offset.
  const auto dir_size = static_cast<std::uint32_t>(out.size() - dir_offset);
  out += layout.between_directory_and_end;
  // Both disk numbers and both entry counts default to what a single-disk archive of these entries
  // holds, unless the layout overrides them.
  const auto count = static_cast<std::uint16_t>(entries.size());
  out += "PK\x05\x06";
  put16(out, layout.this_disk.value_or(0));
  put16(out, layout.directory_disk.value_or(0));
  put16(out, layout.entries_on_disk.value_or(count));
  put16(out, layout.entries_total.value_or(count));
  put32(out, dir_size);
  put32(out, dir_offset);
  put16(out, layout.comment_length.value_or(static_cast<std::uint16_t>(layout.comment.size())));
  out += layout.comment;
  out += layout.after_end;
  return out;
}

// The smallest archive the inspection accepts: the application's and the
// provider's Info.plist, with their folders.
inline std::vector<ZipEntry> minimal_app_entries() {
  auto dir = [](std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    // Directories get mode 040755 in the upper half and the MS-DOS directory attribute 0x10 in the
    // low byte; entries from the file lambda keep the regular-file default.
    e.external_attributes = (040755u << 16) | 0x10;
    return e;
  };
  auto file = [](std::string name, std::string data) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
  };
  return {
      dir("Velmur for Mac.app/"),
      dir("Velmur for Mac.app/Contents/"),
      file("Velmur for Mac.app/Contents/Info.plist", "<plist/>"),
      dir("Velmur for Mac.app/Contents/PlugIns/Velmur Speech Provider.appex/"),
      file("Velmur for Mac.app/Contents/PlugIns/Velmur Speech Provider.appex/Contents/Info.plist", "<plist/>"),
  };
}

}  // namespace update_core::testing
