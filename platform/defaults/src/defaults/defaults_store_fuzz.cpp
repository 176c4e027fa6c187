// The defaults store on an arbitrary stored file. Checks what callers rely
// on: reads never fail loudly, a write over any file succeeds and reads back,
// and the write keeps every other key's value. The store's folder is made
// once per process and its file rewritten for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "defaults/defaults_store.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const velmur::testing::TempDir scratch("velmur-fuzz");
  static const auto store = defaults::DefaultsStore::open("com.tarvo.velmurmac", scratch.path());
  check(store.has_value());
  scratch.write(store->file().filename(), std::string_view(reinterpret_cast<const char*>(data), size));

  constexpr std::string_view keys[] = {"updateFrequency", "lastUpdateCheck", ""};
  std::optional<std::string> before[std::size(keys)];
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    before[i] = store->string(keys[i]);
    (void)store->date(keys[i]);
    check(store->contains(keys[i]) || !before[i]);
  }

  check(store->set_string("updateFrequency", "weekly").has_value());
  check(store->string("updateFrequency") == "weekly");
  for (std::size_t i = 1; i < std::size(keys); ++i) check(store->string(keys[i]) == before[i]);
  return 0;
}
