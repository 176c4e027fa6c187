/*
 * Checks crc32 against the standard check value, and that build_zip puts an entry's CRC in its
 * local header and the entry count in the end record.
 */
#include "velmur_testing/zip_builder.hpp"

#include <gtest/gtest.h>

namespace velmur::testing {
namespace {

TEST(ZipBuilder, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST(ZipBuilder, EntriesCarryTheirCrcAndTheEndRecordCountsThem) {
  ZipEntry e;
  e.name = "a.txt";
  e.data = "123456789";
  const std::string zip = build_zip({e});
  ASSERT_TRUE(zip.starts_with("PK\x03\x04"));
  // The CRC starts at byte 14: a 4-byte signature, then version, flags, method, time and date at 2
  // bytes each.
  EXPECT_EQ(zip.substr(14, 4), std::string("\x26\x39\xF4\xCB", 4));  // local header CRC-32, little-endian
  const std::size_t end = zip.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  // Byte 10 after the end signature is the low byte of entries_total: signature (4), then
  // this_disk, directory_disk and entries_on_disk at 2 bytes each.
  EXPECT_EQ(zip[end + 10], 1);  // entries in total
}

}  // namespace
}  // namespace velmur::testing
