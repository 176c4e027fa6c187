// Writes the model folder the C interface tests run on: a seeded checkpoint
// at graph sizes exported as a Core ML model folder, with a second voice
// "bob" (alice's rows) and the languages "en" and "fr".
//   vtts_ffi_test_model DIR
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checkpoint/checkpoint_gen.hpp"
#include "export/model_export.hpp"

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

  vtts::checkpoint_gen::CheckpointSpec spec = vtts::checkpoint_gen::exportable(24);
  spec.tokenizer_source = fs::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
  if (auto files = vtts::checkpoint_gen::write_checkpoint(ckpt, spec); !files) {
    fmt::print(stderr, "checkpoint: {}\n", files.error().to_string());
    return 1;
  }
  vtts::model_export::ExportOptions options;
  options.ctx = 40;
  options.prefill_len = 8;
  options.max_frames = 20;
  options.temperature = 0.5;
  if (auto done = vtts::model_export::export_model(ckpt, out, options); !done) {
    fmt::print(stderr, "export: {}\n", done.error());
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
