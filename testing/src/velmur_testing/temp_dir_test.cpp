/*
 * Tests TempDir and ScopedEnv. Two TempDirs made with the same prefix get distinct, empty folders
 * whose names start with the prefix and a dash. write creates missing parent folders and keeps
 * binary bytes, and the folder goes away with its contents when its TempDir leaves scope. Making a
 * TempDir while TMPDIR names a missing folder throws std::system_error, as does a write onto a
 * folder, and nested ScopedEnv values restore the outer value and then unset the variable.
 */
#include "velmur_testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "velmur_testing/scoped_env.hpp"

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode so that embedded NUL bytes survive the comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TempDir, IsFreshWritesNestedFilesAndIsRemovedWithItsContents) {
  fs::path kept;
  {
    TempDir a("velmur-temp-dir-test"), b("velmur-temp-dir-test");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    // rfind with position 0 only matches at the start, so this is a prefix check: the folder name
    // must begin with the given prefix followed by a dash.
    EXPECT_EQ(a.path().filename().string().rfind("velmur-temp-dir-test-", 0), 0u);

    // The three-byte string holds a NUL in the middle, which a C-string constructor would cut off;
    // the folders x and x/y do not exist beforehand.
    const fs::path file = a.write("x/y/z.bin", std::string("a\0b", 3));
    EXPECT_EQ(file, a / "x/y/z.bin");
    EXPECT_EQ(read(file), std::string("a\0b", 3));
    EXPECT_TRUE(fs::is_directory(a.make_dir("p/q")));
    kept = a.path();
  }
  // kept was copied inside the scope, so the path can still be checked after a's destructor has
  // run.
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, FailsLoudlyWhenTheFolderCannotBeMade) {
  TempDir parent;
  const ScopedEnv tmpdir("TMPDIR", parent / "missing");
  // tmpdir points TMPDIR at the missing folder only until the end of this test.
  EXPECT_THROW(TempDir(), std::system_error);

  // A write that cannot open its file throws instead of leaving it missing.
  parent.make_dir("folder");
  // "folder" now names a directory, so opening it as a file fails.
  EXPECT_THROW(parent.write("folder", "x"), std::system_error);
}

TEST(ScopedEnv, RestoresTheOldValueOrUnsetsTheVariable) {
  constexpr const char* kName = "VELMUR_SCOPED_ENV_TEST";
  ::unsetenv(kName);
  {
    const ScopedEnv outer(kName, "outer");
    EXPECT_STREQ(::getenv(kName), "outer");
    {
      const ScopedEnv inner(kName, "inner");
      EXPECT_STREQ(::getenv(kName), "inner");
    }
    EXPECT_STREQ(::getenv(kName), "outer");
  }
  // The variable was unset before outer was made, so it is unset again once outer ends.
  EXPECT_EQ(::getenv(kName), nullptr);
}

}  // namespace
}  // namespace velmur::testing
