#pragma once
// A scratch folder for tests that compile packages: TMPDIR points inside it
// while it lives, so the compiler's scratch copies go with it.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vtts_coreml::testing {

struct ScratchDir {
  std::filesystem::path path;
  std::optional<std::string> old_tmpdir;
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vtts-coreml-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
    std::filesystem::create_directory(path / "tmp");
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    ::setenv("TMPDIR", (path / "tmp").c_str(), 1);
  }
  ~ScratchDir() {
    if (old_tmpdir) ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(path);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace vtts_coreml::testing
