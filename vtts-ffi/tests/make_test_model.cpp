// Writes the model folder the C interface tests run on: a seeded checkpoint
// at graph sizes exported as a Core ML model folder, with a second voice
// "bob" (alice's rows) and the languages "en" and "fr".
//   vtts_ffi_test_model DIR
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "export/test_model.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: vtts_ffi_test_model DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path ckpt = out.string() + "-checkpoint";
  fs::remove_all(out);
  fs::remove_all(ckpt);

  if (auto done = vtts::model_export::write_test_model(ckpt, out); !done) {
    fmt::print(stderr, "{}\n", done.error());
    return 1;
  }
  fs::remove_all(ckpt);

  fs::copy_file(out / "voices/alice.safetensors", out / "voices/bob.safetensors");
  nlohmann::json bundle;
  {
    std::ifstream in(out / "bundle.json");
    bundle = nlohmann::json::parse(in);
  }
  bundle["languages"] = {"en", "fr"};
  std::ofstream(out / "bundle.json") << bundle.dump(2);
  fmt::print("model folder written to {}\n", out.string());
  return 0;
}
