// Info.plist reading on arbitrary bytes, both as text and as a bundle's file.
// Checks what callers rely on: a bundle opened from the same file holds the
// same strings, and its executable stays a file name inside Contents/MacOS.
// The bundle folder is made once per process and its Info.plist rewritten
// for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bundle/bundle.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const velmur::testing::TempDir scratch("velmur-fuzz");
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const auto strings = bundle::parse_plist_strings(xml);

  const fs::path app = scratch / "Test.app";
  scratch.write("Test.app/Contents/Info.plist", xml);
  const auto opened = bundle::Bundle::open(app);
  check(opened.has_value());
  if (!strings) {
    check(!opened->identifier() && !opened->executable());
    return 0;
  }
  for (const auto& [key, value] : *strings) check(opened->info_string(key) == value);
  if (auto exe = opened->executable()) {
    check(exe->parent_path() == app / "Contents" / "MacOS");
    check(exe->filename() == *opened->info_string("CFBundleExecutable"));
  }
  return 0;
}
