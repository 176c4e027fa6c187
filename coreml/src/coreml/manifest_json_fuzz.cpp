// A package's Manifest.json and a compiled folder's metadata.json on arbitrary
// bytes: the input is written as both. Checks what the loader relies on: the
// model file a manifest names lies inside the package's Data folder and
// exists. The package and compiled folders are made once per process and the
// two files rewritten for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "coreml/compile.hpp"
#include "coreml/detail/reader.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Scratch {
  velmur::testing::TempDir dir{"velmur-fuzz"};
  fs::path package = dir / "m.mlpackage";
  fs::path compiled = dir / "m.mlmodelc";
  Scratch() {
    dir.write("m.mlpackage/Data/com.apple.CoreML/model.mlmodel", "");
    dir.write("m.mlpackage/Data/com.apple.CoreML/weights/weight.bin", "");
    dir.write("m.mlmodelc/model.mlmodel", "");
    dir.write(fs::path("m.mlmodelc") / coreml::detail::kCompiledWeightsFile, "");
    dir.write("outside", "");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Scratch s;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  s.dir.write("m.mlpackage/Manifest.json", text);
  if (auto model = coreml::detail::root_model_path(s.package)) {
    const fs::path rel = model->lexically_relative(s.package / "Data");
    check(!rel.empty() && *rel.begin() != ".." && !rel.is_absolute());
    std::error_code ec;
    check(fs::exists(*model, ec));
  }

  s.dir.write("m.mlmodelc/metadata.json", text);
  (void)coreml::read_compiled(s.compiled);
  return 0;
}
