/*
 * Checks the digest functions against known SHA-256 values, both from memory and through a
 * temporary file. It also checks that a file read in several pieces digests like the same bytes
 * held at once, that failures name their step and errno, and that hex is lower case.
 */
#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace platform::digest {
namespace {

TEST(Digest, MatchesKnownSha256Values) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  velmur::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sha256_hex(c.in), c.want);
    EXPECT_EQ(sha256_file_hex(dir.write("f", c.in)).value(), c.want);
  }
}

TEST(Digest, FileAcrossManyReadsEqualsTheWholeInMemory) {
  // Longer than two 1 MiB reads, not a multiple of one.
  std::string big(2 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  velmur::testing::TempDir dir;
  // The file takes three reads, two full 1 MiB pieces and a last one of 17 bytes, before the read
  // that returns 0 ends the loop.
  EXPECT_EQ(sha256_file_hex(dir.write("big", big)).value(), sha256_hex(big));
}

TEST(Digest, NamesTheFailedStepAndItsCause) {
  velmur::testing::TempDir dir;
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().action, "open");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  // Opening a folder read-only succeeds, so the failure comes from read, with EISDIR.
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().action, "read");
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
}

TEST(Digest, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace platform::digest
