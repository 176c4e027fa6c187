#pragma once
// The small exported model folder the Core ML tests share: a seeded checkpoint
// at graph sizes with the small unigram tokenizer, exported with a 40-frame
// context and an 8-token prefill. Test support only.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "checkpoint/checkpoint_gen.hpp"

namespace vtts::model_export {

struct TestModelOptions {
  std::size_t max_frames = 20;
  double temperature = 0.5;
};

// The checkpoint the folder is exported from (kept by the caller, to compare
// the CPU model with the exported one).
checkpoint_gen::CheckpointSpec test_model_spec();

// Writes that checkpoint to `checkpoint` and exports it to `out`. Errors say
// which step failed.
[[nodiscard]] std::expected<void, std::string> write_test_model(const std::filesystem::path& checkpoint,
                                                                const std::filesystem::path& out,
                                                                const TestModelOptions& options = {});

}  // namespace vtts::model_export
