/*
 * Tests copy_folder, copy_regular_file and write_file in a temporary directory. A tree copy must
 * keep large and empty files, empty folders and permission bits. On a 64 KiB tmpfs, copies and
 * writes must fail with "No space left on device", and the failure must name the side it happened
 * on. A name already taken by a file or a link must fail with EEXIST and stay as it was. The tmpfs
 * tests skip when the helper returns no result.
 */
#include "platform/file_copy.hpp"

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmur_testing/small_tmpfs.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace platform::file_copy {
namespace {

namespace fs = std::filesystem;

// Reads the file back as raw bytes so that byte-for-byte comparisons with the written strings
// work.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileCopy, CopiesTheTreeWithItsPermissionBits) {
  velmur::testing::TempDir dir;
  // 3 * 1048576 + 5 = 3145733 bytes, far more than a single read, so the copy loop runs many
  // times.
  const std::string big(3 * (1 << 20) + 5, 'w');  // several reads
  dir.write("src/a/weights.bin", big);
  dir.write("src/empty", "");
  fs::create_directories(dir / "src/b/c");
  const fs::path tool = dir.write("src/bin/tool", "#!/bin/sh\n");
  // Mode 0740, which differs from what a new file normally gets; checking it at the copy shows the
  // source's bits were carried over.
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(copy_folder(dir / "src", dir / "copy"));
  EXPECT_EQ(slurp(dir / "copy/a/weights.bin"), big);
  EXPECT_TRUE(fs::is_regular_file(dir / "copy/empty"));
  EXPECT_TRUE(fs::is_directory(dir / "copy/b/c"));
  EXPECT_EQ(fs::status(dir / "copy/bin/tool").permissions(), fs::perms::owner_all | fs::perms::group_read);
}

// Each failure names the side it came from: a full disk the destination, a
// missing file the source.
TEST(FileCopy, AFullDiskIsNamedNoSpace) {
  velmur::testing::TempDir dir;
  const std::string bytes(200000, 'w');
  const fs::path from = dir.write("f", bytes);
  fs::create_directories(dir / "small");
  // 200000 bytes cannot fit in 64 KiB, so both the copy and the write must run out of space. An
  // empty result means no tmpfs could be mounted, and the test is skipped.
  auto message = velmur::testing::run_on_small_tmpfs(dir / "small", 64 * 1024, [&] {
    std::string said;
    if (auto copied = copy_regular_file(from, dir / "small/copy"); !copied) {
      // at() gives `to` here because the failure is on the destination side, so the expected text
      // begins with "copy".
      said += copied.error().at().filename().string() + ": " + copied.error().code.message();
    }
    said += "; written: " + write_file(dir / "small/written", std::as_bytes(std::span(bytes))).message();
    return said;
  });
  if (!message) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*message, "copy: No space left on device; written: No space left on device");

  // Runs outside the tmpfs; a source that cannot be opened is reported against `from`, since
  // is_at_destination stays false.
  auto missing = copy_regular_file(dir / "missing", dir / "to");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().at(), dir / "missing");

  // The parent folder is absent, so creating the file fails with ENOENT.
  EXPECT_EQ(write_file(dir / "no-folder/f", std::as_bytes(std::span(bytes))), std::errc::no_such_file_or_directory);
  // Success is an empty error_code, which converts to false.
  EXPECT_FALSE(write_file(dir / "written", std::as_bytes(std::span(bytes))));
  EXPECT_EQ(slurp(dir / "written"), bytes);
}

// A name already taken, by a file or a link (to a file, to nothing), is never
// written through: the call fails and what stands there stays as it was.
TEST(FileCopy, NeverWritesOverOrThroughWhatIsAlreadyThere) {
  velmur::testing::TempDir dir;
  const fs::path from = dir.write("from", "new bytes");
  const fs::path users = dir.write("users-file", "the user's");
  const std::string bytes = "new bytes";
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a file", [&](const fs::path& at) { dir.write(at.filename().string(), "the user's"); }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(users, at); }},
      {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(dir / "nothing", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool is_copy : {true, false}) {
      // Case names have lengths 6, 16 and 17, so each case and mode gets its own path, such as
      // "copy-6" or "write-16".
      const fs::path at = dir / fmt::format("{}-{}", is_copy ? "copy" : "write", c.name.size());
      c.plant(at);
      // symlink_status does not follow links, so a planted link reports symlink both before and
      // after the call.
      const auto before = fs::symlink_status(at).type();
      if (is_copy) {
        auto copied = copy_regular_file(from, at);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().code, std::errc::file_exists);
        EXPECT_EQ(copied.error().at(), at);
      } else {
        EXPECT_EQ(write_file(at, std::as_bytes(std::span(bytes))), std::errc::file_exists);
      }
      EXPECT_EQ(fs::symlink_status(at).type(), before);
      if (before == fs::file_type::regular) {
        EXPECT_EQ(slurp(at), "the user's");
      }
    }
  }
  // The linked file's contents are unchanged, so nothing was written through the link.
  EXPECT_EQ(slurp(users), "the user's");
  // The dangling link's target must not be created by the refused call.
  EXPECT_FALSE(fs::exists(dir / "nothing"));
}

TEST(FileCopy, AFolderOntoAFullFileSystemNamesTheFileAndNoSpace) {
  velmur::testing::TempDir dir;
  dir.write("src/small", "s");
  // The one-byte "small" fits in 64 KiB but this 200000-byte file does not, so the failure should
  // name weights.bin by its source path.
  dir.write("src/weights.bin", std::string(200000, 'w'));
  fs::create_directories(dir / "small");
  auto message = velmur::testing::run_on_small_tmpfs(dir / "small", 64 * 1024, [&] {
    auto copied = copy_folder(dir / "src", dir / "small/copy");
    if (copied) return std::string("copied");
    return copied.error().from.filename().string() + ": " + copied.error().code.message();
  });
  if (!message) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*message, "weights.bin: No space left on device");
}

}  // namespace
}  // namespace platform::file_copy
