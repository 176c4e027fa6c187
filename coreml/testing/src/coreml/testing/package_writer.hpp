#pragma once
// Writes tiny packages for the runtime's own tests (the engine's exporter sits
// above this library). Tests may change the message before writing it, to
// make malformed packages.
#include <filesystem>
#include <string>

#include "coreml/error.hpp"
#include "coreml/model.pb.h"
#include "coreml/program.hpp"

namespace coreml::testing {

// The model message of a spec. Float constants of at least `blob_min_elems`
// elements go to `weights` (a weight file image) instead of the message.
CoreML::Specification::Model model_message(const ModelSpec& spec, size_t blob_min_elems, std::string* weights);

// dir/Manifest.json, dir/Data/com.apple.CoreML/model.mlmodel and, when `weights`
// is not empty, dir/Data/com.apple.CoreML/weights/weight.bin.
void write_package(const std::filesystem::path& dir, const std::string& model_bytes, const std::string& weights);
void write_package(const std::filesystem::path& dir, const CoreML::Specification::Model& model, const std::string& weights);

}  // namespace coreml::testing
