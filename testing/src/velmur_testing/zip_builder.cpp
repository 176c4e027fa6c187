/*
 * Writes zip archives byte by byte. Each entry gets a local header followed by its data, then one
 * central directory record per entry that points back at the offset of its local header, then the
 * end-of-central-directory record. Every integer is written little-endian through put16 and put32.
 * Central and local fields default to the entry's own values, and the optionals in ZipEntry and
 * ZipLayout let a test make the two copies disagree or make the end record lie.
 */
#include "velmur_testing/zip_builder.hpp"

#include <zlib.h>

#include <algorithm>

namespace velmur::testing {

std::uint32_t crc32(std::string_view data) {
  // zlib takes lengths as uInt: feed pieces below 4 GiB.
  uLong c = ::crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    // Pieces are capped at 1 << 30 bytes so each length fits uInt. An empty input skips the loop,
    // so the value zlib gives for no data, 0, is returned.
    const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    c = ::crc32(c, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(c);
}

namespace {

void put16(std::string& out, std::uint32_t v) {
  // Writes the low 16 bits of v, low byte first: 0x0021 becomes the bytes 21 00, and higher bits
  // are dropped.
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  // Low half first, then the high half: 0xCBF43926 comes out as 26 39 F4 CB.
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    // The offset of each local header is recorded before it is written, because the central record
    // for the same entry must point at it; it is truncated to 32 bits.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    const std::string& local_name = e.local_name.value_or(e.name);
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, e.local_flags.value_or(e.flags));
    put16(out, e.local_method.value_or(e.method));
    put16(out, 0);  // time
    put16(out, 0x21);  // date
    put32(out, crc32(e.data));
    // Both sizes are the length of the data as given, since the data is written unchanged whatever
    // method says.
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, 0);
    out += local_name;
    out += e.data;
  }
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
    // Only the central record's uncompressed size can be overridden; the local header always
    // carries the real length.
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
  // dir_size covers only the central records and is measured before between_directory_and_end is
  // appended, so bytes placed there are not counted in it.
  const auto dir_size = static_cast<std::uint32_t>(out.size() - dir_offset);
  out += layout.between_directory_and_end;
  // The entry count is truncated to 16 bits, the width the end record stores.
  const auto count = static_cast<std::uint16_t>(entries.size());
  out += "PK\x05\x06";
  put16(out, layout.this_disk.value_or(0));
  put16(out, layout.directory_disk.value_or(0));
  put16(out, layout.entries_on_disk.value_or(count));
  put16(out, layout.entries_total.value_or(count));
  put32(out, dir_size);
  put32(out, dir_offset);
  // comment_length may differ from the comment actually appended, giving a stored length that does
  // not match the bytes that follow.
  put16(out, layout.comment_length.value_or(static_cast<std::uint16_t>(layout.comment.size())));
  out += layout.comment;
  out += layout.after_end;
  return out;
}

}  // namespace velmur::testing
