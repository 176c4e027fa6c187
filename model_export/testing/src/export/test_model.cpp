/*
 * Builds the exported model the tests share in two steps: it writes the checkpoint from
 * test_model_spec, then exports it with ctx 40 and prefill 8, taking max_frames and temperature
 * from the caller. Each error is prefixed with the step that failed.
 */
#include "export/test_model.hpp"

#include "export/model_export.hpp"

namespace vtts::model_export {

checkpoint_gen::CheckpointSpec test_model_spec() {
  checkpoint_gen::CheckpointSpec spec = checkpoint_gen::exportable(24);
  spec.tokenizer_source = std::filesystem::path(VTTS_SOURCE_DIR) / "tokenizers/testdata/unigram.json";
  return spec;
}

std::expected<void, std::string> write_test_model(const std::filesystem::path& checkpoint,
                                                  const std::filesystem::path& out, const TestModelOptions& options) {
  if (auto files = checkpoint_gen::write_checkpoint(checkpoint, test_model_spec()); !files)
    return std::unexpected("checkpoint: " + files.error().to_string());
  ExportOptions o;
  // With the default options, a ring of 40 leaves 40 - (8 + 20) = 12 positions for a voice.
  o.ctx = 40;
  o.prefill_len = 8;
  o.max_frames = options.max_frames;
  o.temperature = options.temperature;
  if (auto done = export_model(checkpoint, out, o); !done) return std::unexpected("export: " + done.error());
  return {};
}

}  // namespace vtts::model_export
