#pragma once
// Shared by the package reader and the compiler: mapped files, the sources of
// weight-file values and the decoding of a model message.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/error.hpp"
#include "coreml/model.pb.h"
#include "coreml/program.hpp"

namespace coreml::detail {

// A read-only mapping of a whole file, unmapped when the last holder lets go.
class MappedFile {
 public:
  static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  const std::byte* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};

// Where a constant's BlobFileValue points.
class WeightSource {
 public:
  virtual ~WeightSource() = default;
  // The value's data as f32 in `shape`; `what` names the operation for messages.
  virtual Result<tensor::Tensor> blob(const CoreML::Specification::MILSpec::Value::BlobFileValue& b, ElemType type,
                                      const std::vector<size_t>& shape, std::string_view what) = 0;
};

// A package's weight file (64-byte header, records of 64-byte metadata and
// data): read from the model's folder on first use, or given as bytes.
class PackageWeights final : public WeightSource {
 public:
  explicit PackageWeights(std::filesystem::path model_dir) : dir_(std::move(model_dir)) {}
  // `bytes` must outlive this object.
  explicit PackageWeights(std::span<const std::byte> bytes) : bytes_(bytes), loaded_(true) {}
  Result<tensor::Tensor> blob(const CoreML::Specification::MILSpec::Value::BlobFileValue& b, ElemType type,
                              const std::vector<size_t>& shape, std::string_view what) override;

 private:
  Result<void> load();
  std::filesystem::path dir_;
  std::shared_ptr<const MappedFile> file_;
  std::span<const std::byte> bytes_;
  bool loaded_ = false;
  bool header_checked_ = false;
};

// The compiled folder's weights: f32 data at 64-byte aligned offsets, used in place.
inline constexpr std::string_view kCompiledWeightsFile = "weights.f32";
inline constexpr std::string_view kCompiledWeightsRef = "@model_path/weights.f32";

class CompiledWeights final : public WeightSource {
 public:
  explicit CompiledWeights(std::shared_ptr<const MappedFile> file) : file_(std::move(file)) {}
  Result<tensor::Tensor> blob(const CoreML::Specification::MILSpec::Value::BlobFileValue& b, ElemType type,
                              const std::vector<size_t>& shape, std::string_view what) override;

 private:
  std::shared_ptr<const MappedFile> file_;
};

Result<std::string> read_text(const std::filesystem::path& path, size_t max_bytes);
// The root model file named by a package's manifest.
Result<std::filesystem::path> root_model_path(const std::filesystem::path& package);
Result<CoreML::Specification::Model> parse_model(const std::filesystem::path& path);
// The program, its constants and the description of a model message.
Result<ModelSpec> decode_model(const CoreML::Specification::Model& m, WeightSource& weights);

}  // namespace coreml::detail
