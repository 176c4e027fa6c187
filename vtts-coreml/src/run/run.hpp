#pragma once
// The thin layer between the speech driver and the model runtime: compile a
// package once into a cached compiled copy, load it, make a reusable set of
// inputs (a session), predict with plain f32 vectors by name, and half-float
// buffers (Buf) the driver writes in place and binds into a session once.
//
// Every failure is a message text. Nothing here takes a lock or keeps global
// state; a model and its session are used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "coreml/compile.hpp"
#include "coreml/model.hpp"
#include "coreml/multi_array.hpp"

namespace vtts_coreml::run {

template <class T>
using Result = std::expected<T, std::string>;

// A float16 multi-array on a one-component half-float pixel buffer. Rows may be
// padded: every byte count follows the array's strides.
class Buf {
 public:
  // shape: non-empty. Width = last size, height = product of the others. Zero-filled.
  [[nodiscard]] static Result<Buf> create(std::span<const size_t> shape);

  // Copies min(this extent, src extent) bytes from src.
  void copy_from(const Buf& src);
  // Runs op on the buffer's bytes (byte_extent of them) while its memory is locked;
  // op does not run when no address is available.
  void with_bytes_mut(const std::function<void(std::span<std::byte>)>& op);

  const coreml::MultiArray& array() const noexcept { return array_; }
  const std::shared_ptr<coreml::PixelBuffer>& pixel_buffer() const noexcept { return pixel_buffer_; }

 private:
  coreml::MultiArray array_;
  std::shared_ptr<coreml::PixelBuffer> pixel_buffer_;
};

// An input the session created.
struct CreatedInput {
  std::string name;
  std::vector<size_t> shape;  // as requested
  coreml::MultiArray array;
  coreml::ArrayDataType data_type = coreml::ArrayDataType::Float32;
};

// The reusable inputs of one model.
class Session {
 public:
  const std::vector<CreatedInput>& inputs() const noexcept { return inputs_; }
  const coreml::FeatureProvider& provider() const noexcept { return provider_; }

 private:
  friend class Model;
  std::vector<CreatedInput> inputs_;
  coreml::FeatureProvider provider_;
};

using InputShape = std::pair<std::string, std::vector<size_t>>;
using BoundBuf = std::pair<std::string, const Buf*>;
using InputValues = std::pair<std::string, std::span<const float>>;

class Model {
 public:
  // Precompiles when needed, then loads the compiled copy with CPU and Neural
  // Engine (accelerate) or CPU only.
  [[nodiscard]] static Result<Model> load(const std::filesystem::path& package, const std::filesystem::path& compiled,
                                          bool accelerate);
  // True when it compiled and cached now, false when anything already exists at `compiled`.
  [[nodiscard]] static Result<bool> precompile(const std::filesystem::path& package,
                                               const std::filesystem::path& compiled);

  // Creates the named inputs (in the model's element type, f32 when it records
  // none) and binds the buffers; a bound Buf must outlive the session.
  [[nodiscard]] Result<Session> session(std::span<const InputShape> creates, std::span<const BoundBuf> binds) const;
  // Writes each input's values row by row into the session's arrays (inputs
  // earlier in the list stay written when a later one fails), runs the model and
  // returns every multi-array output as a new f32 vector.
  [[nodiscard]] Result<std::map<std::string, std::vector<float>>> predict(Session& session,
                                                                         std::span<const InputValues> inputs) const;

  const coreml::Model& model() const noexcept { return model_; }
  const std::map<std::string, coreml::ArrayDataType>& input_types() const noexcept { return input_types_; }

 private:
  coreml::Model model_;
  std::map<std::string, coreml::ArrayDataType> input_types_;
};

// Compiles P through the runtime's compiler and returns the compiled folder's URL.
[[nodiscard]] Result<coreml::Url> compile(const std::filesystem::path& package);

// Bytes from the first to the last element, padding included.
size_t byte_extent(const coreml::MultiArray& array);
// One element offset per row (rows along the last axis), or the single offset 0
// when the layout is dense or has fewer than two axes.
std::vector<size_t> run_offsets(std::span<const size_t> shape, std::span<const size_t> strides);
// The elements as f32, row by row (padding skipped).
std::vector<float> read_f32(const coreml::MultiArray& array);
// Sizes as the runtime's signed numbers.
std::vector<int64_t> ns_shape(std::span<const size_t> sizes);
// Numbers read back as sizes: negative values count as 0.
std::vector<size_t> sizes_of(std::span<const int64_t> numbers);
coreml::Url url(const std::filesystem::path& path);
// Copies a file or a directory tree; the first error ends the copy (what was copied stays).
[[nodiscard]] std::expected<void, std::error_code> copy_tree(const std::filesystem::path& src,
                                                             const std::filesystem::path& dst);

}  // namespace vtts_coreml::run
