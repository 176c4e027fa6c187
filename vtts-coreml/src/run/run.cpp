/*
 * Runtime layer over the coreml wrapper. It compiles a package once into a cache folder and loads
 * it on chosen compute units. It gives each caller a session of input arrays plus bound buffers,
 * and runs predictions that copy float values in and read outputs back as float. The expected
 * order is Model::load, which precompiles, then session, then predict as often as needed. Buf
 * holds half-precision arrays backed by a pixel buffer, whose bytes are touched only while its
 * base address is locked. The helpers `run_offsets` and `byte_extent` turn shape and strides into
 * row offsets and byte sizes, so strided arrays are read and written row by row.
 */
#include "run/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/rename_no_replace.hpp"
#include "channel.hpp"
#include "tensor/half.hpp"

namespace vtts_coreml::run {
namespace fs = std::filesystem;
using coreml::ArrayDataType;

namespace {

// Strides as sizes, with any negative value clamped to 0 by sizes_of.
std::vector<size_t> strides_of(const coreml::MultiArray& a) { return sizes_of(a.strides()); }

// Compiles through the runtime's compiler, its scratch folder in `scratch_parent`
// when given, else in the system's temporary folder.
Result<coreml::Url> compile_into(const fs::path& package, const std::optional<fs::path>& scratch_parent) {
  using Message = Result<coreml::Url>;
  // The channel holds one message, which is all the handler sends. An empty receive is reported as
  // the handler never having run.
  auto [tx, rx] = vtts::Channel<Message>::bounded(1);
  const coreml::CompileHandler handler = [tx = std::move(tx)](std::optional<coreml::Url> compiled,
                                                             std::optional<coreml::Error> error) mutable {
    // A compiled URL wins over an error, and a call with neither gives a generic failure.
    Message m = compiled    ? Message(std::move(*compiled))
                : error     ? Message(std::unexpected(fmt::format("compileModelAtURL: {}", error->debug_string())))
                            : Message(std::unexpected("compileModelAtURL: failed with no error"));
    (void)tx.send(std::move(m));
  };
  if (scratch_parent) coreml::compile_model(url(package), *scratch_parent, handler);
  else coreml::compile_model(url(package), handler);
  auto got = rx.recv();
  if (!got) return std::unexpected("compileModelAtURL: completion handler never ran");
  return std::move(*got);
}

}  // namespace

// ---- Buf ----------------------------------------------------------------

Result<Buf> Buf::create(std::span<const size_t> shape) {
  // Width is the last dimension and height is the product of the rest. For shape {2,3,5}, that is
  // width 5 and height 6, and {7} gives height 1. If the product overflows, the invalid-size
  // status is used without creating a buffer.
  if (shape.empty()) return std::unexpected("empty shape");
  const size_t width = shape.back();
  size_t height = 1;
  bool overflow = false;
  for (size_t i = 0; i + 1 < shape.size(); ++i) overflow |= __builtin_mul_overflow(height, shape[i], &height);
  std::shared_ptr<coreml::PixelBuffer> pb;
  const int32_t status = overflow ? coreml::kPixelBufferInvalidSize
                                  : coreml::PixelBuffer::create(width, height, coreml::kPixelFormatOneComponent16Half, &pb);
  if (status != coreml::kPixelBufferSuccess || !pb)
    return std::unexpected(fmt::format("CVPixelBufferCreate failed: {}", status));
  auto array = coreml::MultiArray::with_pixel_buffer(pb, ns_shape(shape));
  if (!array) return std::unexpected(fmt::format("MLMultiArray initWithPixelBuffer: {}", array.error().debug_string()));
  Buf b;
  b.array_ = std::move(*array);
  b.pixel_buffer_ = std::move(pb);
  // The fresh buffer is zeroed over the array's byte extent while it is locked. A null base
  // address skips the zeroing.
  b.pixel_buffer_->lock_base_address(0);
  if (void* base = b.pixel_buffer_->base_address()) std::memset(base, 0, byte_extent(b.array_));
  b.pixel_buffer_->unlock_base_address(0);
  return b;
}

// Both buffers stay locked during the copy. Only the smaller of the two byte extents is copied,
// and nothing is copied if either base address is null.
void Buf::copy_from(const Buf& src) {
  src.pixel_buffer_->lock_base_address(0);
  if (const void* s = src.pixel_buffer_->base_address()) {
    pixel_buffer_->lock_base_address(0);
    if (void* d = pixel_buffer_->base_address())
      std::memmove(d, s, std::min(byte_extent(array_), byte_extent(src.array_)));
    pixel_buffer_->unlock_base_address(0);
  }
  src.pixel_buffer_->unlock_base_address(0);
}

// `op` runs only while the buffer is locked and only if the base address is non-null. Its span
// covers exactly byte_extent of the array.
void Buf::with_bytes_mut(const std::function<void(std::span<std::byte>)>& op) {
  pixel_buffer_->lock_base_address(0);
  if (void* base = pixel_buffer_->base_address()) op({static_cast<std::byte*>(base), byte_extent(array_)});
  pixel_buffer_->unlock_base_address(0);
}

// ---- Model --------------------------------------------------------------

Result<coreml::Url> compile(const fs::path& package) { return compile_into(package, std::nullopt); }

// Returns false without compiling when the compiled path already exists, and true after compiling
// and caching it. Stale scratch is cleared first, then the cache folder is created, and the
// compiler's scratch goes inside it.
Result<bool> Model::precompile(const fs::path& package, const fs::path& compiled) {
  // The compiler's scratch lives beside the cache, so that the compiled folder
  // is renamed into place rather than copied, and so that what a process killed
  // while compiling leaves there is removed by the next open.
  const fs::path cache_dir = compiled.has_parent_path() ? compiled.parent_path() : fs::path(".");
  coreml::remove_stale_scratch(cache_dir);
  std::error_code ec;
  const auto st = fs::symlink_status(compiled, ec);
  // symlink_status does not follow links, so any existing entry counts as cached, a dangling link
  // included. Only "not found", or an error, leads on to compiling.
  if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none) return false;
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(fmt::format("caching {}: {}", compiled.string(), ec.message()));
  auto url = compile_into(package, cache_dir);
  if (!url) return std::unexpected(url.error());
  const auto path = url->path();
  if (!path) return std::unexpected("compiled model has no path");
  // Renamed into place whole: the compiled path is either absent or complete,
  // even after a crash or with two processes at once.
  const std::error_code moved = base::rename_no_replace(*path, compiled);
  // The scratch parent is removed whether or not the rename succeeded.
  coreml::remove_scratch(fs::path(*path).parent_path());
  // Another process cached the same package first: its copy serves.
  if (moved && moved != std::errc::file_exists && moved != std::errc::directory_not_empty)
    return std::unexpected(fmt::format("caching {}: {}", compiled.string(), moved.message()));
  // Also true when another process's rename won, since file_exists and directory_not_empty are not
  // treated as errors.
  return true;
}

Result<Model> Model::load(const fs::path& package, const fs::path& compiled, bool accelerate) {
  auto pre = precompile(package, compiled);
  if (!pre) return std::unexpected(pre.error());
  coreml::ModelConfiguration config;
  // `accelerate` chooses CPU plus Neural Engine; otherwise the CPU alone is used.
  config.compute_units = accelerate ? coreml::ComputeUnits::CPUAndNeuralEngine : coreml::ComputeUnits::CPUOnly;
  auto loaded = coreml::Model::load(compiled, config);
  if (!loaded) return std::unexpected(fmt::format("{}: {}", compiled.string(), loaded.error().debug_string()));
  Model m;
  m.model_ = std::move(*loaded);
  // Declared input types are kept so that session() can create arrays of the model's own type.
  for (const auto& in : m.model_.description().inputs) m.input_types_[in.name] = in.type;
  return m;
}

Result<Session> Model::session(std::span<const InputShape> creates, std::span<const BoundBuf> binds) const {
  Session s;
  std::map<std::string, coreml::MultiArray, std::less<>> dict;
  for (const auto& [name, shape] : creates) {
    auto it = input_types_.find(name);
    // Names the model does not declare get Float32 arrays.
    const ArrayDataType type = it == input_types_.end() ? ArrayDataType::Float32 : it->second;
    auto array = coreml::MultiArray::create(ns_shape(shape), type);
    if (!array) return std::unexpected(fmt::format("MLMultiArray alloc: {}", array.error().debug_string()));
    dict.insert_or_assign(name, *array);
    s.inputs_.push_back({name, shape, std::move(*array), type});
  }
  // Binds are inserted after the created arrays, so a bound buffer replaces a created input of the
  // same name. Only created inputs are recorded for predict to fill.
  for (const auto& [name, buf] : binds) dict.insert_or_assign(name, buf->array());
  s.provider_ = coreml::FeatureProvider(std::move(dict));
  return s;
}

Result<std::map<std::string, std::vector<float>>> Model::predict(Session& session,
                                                                  std::span<const InputValues> inputs) const {
  for (const auto& [name, values] : inputs) {
    auto rec = std::find_if(session.inputs_.begin(), session.inputs_.end(),
                            [&](const CreatedInput& c) { return c.name == name; });
    // Inputs supplied only through binds cannot be filled here.
    if (rec == session.inputs_.end()) return std::unexpected(fmt::format("session has no input named {}", name));
    const auto offsets = run_offsets(rec->shape, strides_of(rec->array));
    const size_t n = values.size();
    // A dense array is one run holding all n values. A strided one has one run per row of
    // shape.back() values.
    const size_t row = offsets.size() == 1 ? n : (rec->shape.empty() ? 1 : rec->shape.back());
    // A single run never writes past the array, whatever the caller passes.
    const size_t cap = offsets.size() == 1 ? static_cast<size_t>(std::max<int64_t>(0, rec->array.count())) : row;
    const bool half = rec->data_type == ArrayDataType::Float16;
    for (size_t r = 0; r < offsets.size(); ++r) {
      // Example: shape {2,3} with row offsets {0,4} and n=5. Row 0 takes values 0 to 3 and row 1
      // takes 3 to 5. Values past the array are dropped, and missing ones leave the old contents
      // in place.
      const size_t from = std::min(n, r * row), to = std::min({n, (r + 1) * row, from + cap});
      if (half) {
        auto* dst = static_cast<uint16_t*>(rec->array.data_pointer()) + offsets[r];
        // Half arrays are converted value by value; float arrays take a straight memcpy per run.
        for (size_t i = from; i < to; ++i) *dst++ = tensor::f32_to_f16(values[i]);
      } else if (to > from) {
        std::memcpy(static_cast<float*>(rec->array.data_pointer()) + offsets[r], values.data() + from,
                    (to - from) * sizeof(float));
      }
    }
  }
  auto out = model_.predict(session.provider_);
  if (!out) return std::unexpected(fmt::format("predict: {}", out.error().debug_string()));
  std::map<std::string, std::vector<float>> result;
  // Every output, whatever its type, comes back as float, keyed by name.
  for (const auto& [name, array] : *out) result.emplace(name, read_f32(array));
  return result;
}

// ---- helpers ------------------------------------------------------------

size_t byte_extent(const coreml::MultiArray& array) {
  // Elements from the first to the last addressed one, then times 2 for half or 4 for float. Shape
  // {2,3} with strides {4,1} spans 1+1*4+2*1=7 elements, 14 bytes as half. Zero-sized dimensions
  // count as 1.
  const auto shape = sizes_of(array.shape());
  const auto strides = strides_of(array);
  size_t extent = 1;
  for (size_t i = 0; i < std::min(shape.size(), strides.size()); ++i)
    extent += (std::max<size_t>(shape[i], 1) - 1) * strides[i];
  return extent * (array.data_type() == ArrayDataType::Float16 ? 2 : 4);
}

std::vector<size_t> run_offsets(std::span<const size_t> shape, std::span<const size_t> strides) {
  // Dense means each stride equals the product of the sizes after it. Shape {2,3} with strides
  // {3,1} is dense and yields the single offset {0}.
  if (shape.size() == strides.size()) {
    bool dense = true;
    size_t expect = 1;
    for (size_t i = shape.size(); i-- > 0;) {
      if (strides[i] != expect) {
        dense = false;
        break;
      }
      expect *= shape[i];
    }
    if (dense) return {0};
  }
  // Without at least two dimensions there is nothing to split into rows, so everything is one run
  // at 0.
  if (shape.size() < 2) return {0};
  const size_t lead = shape.size() - 1;
  size_t rows = 1;
  for (size_t i = 0; i < lead; ++i) rows *= shape[i];
  std::vector<size_t> offsets;
  offsets.reserve(rows);
  std::vector<size_t> idx(lead, 0);
  // An odometer over the leading dimensions, last index fastest. Shape {2,3} with strides {4,1}
  // gives offsets {0,4}.
  for (size_t r = 0; r < rows; ++r) {
    size_t off = 0;
    for (size_t i = 0; i < lead && i < strides.size(); ++i) off += idx[i] * strides[i];
    offsets.push_back(off);
    for (size_t i = lead; i-- > 0;) {
      if (++idx[i] < shape[i]) break;
      idx[i] = 0;
    }
  }
  return offsets;
}

std::vector<float> read_f32(const coreml::MultiArray& array) {
  const auto shape = sizes_of(array.shape());
  const auto offsets = run_offsets(shape, strides_of(array));
  const size_t count = static_cast<size_t>(std::max<int64_t>(0, array.count()));
  // Same run layout as predict, so a strided array yields rows times last-dimension values in row
  // order.
  const size_t row = offsets.size() == 1 ? count : (shape.empty() ? 1 : shape.back());
  std::vector<float> out;
  out.reserve(count);
  const bool half = array.data_type() == ArrayDataType::Float16;
  for (const size_t o : offsets) {
    if (half) {
      const auto* src = static_cast<const uint16_t*>(array.data_pointer()) + o;
      for (size_t i = 0; i < row; ++i) out.push_back(tensor::f16_to_f32(src[i]));
    } else {
      const auto* src = static_cast<const float*>(array.data_pointer()) + o;
      out.insert(out.end(), src, src + row);
    }
  }
  return out;
}

std::vector<int64_t> ns_shape(std::span<const size_t> sizes) {
  std::vector<int64_t> out;
  out.reserve(sizes.size());
  for (const size_t s : sizes) out.push_back(static_cast<int64_t>(s));
  return out;
}

std::vector<size_t> sizes_of(std::span<const int64_t> numbers) {
  std::vector<size_t> out;
  out.reserve(numbers.size());
  // Negative sizes become 0 rather than wrapping to huge values.
  for (const int64_t v : numbers) out.push_back(v < 0 ? 0 : static_cast<size_t>(v));
  return out;
}

coreml::Url url(const fs::path& path) { return coreml::Url::file_url_with_path(path.string()); }

std::expected<void, std::error_code> copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  // A source that is not a directory, or cannot be checked, is copied as a file. Its parent
  // folders are created first and an existing target is overwritten.
  if (!fs::is_directory(src, ec)) {
    if (dst.has_parent_path()) {
      fs::create_directories(dst.parent_path(), ec);
      if (ec) return std::unexpected(ec);
    }
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  fs::create_directories(dst, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(src, ec), end;
  if (ec) return std::unexpected(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    // Recursion stops at the first error anywhere below, and that error is returned unchanged.
    if (auto r = copy_tree(it->path(), dst / it->path().filename()); !r) return r;
  }
  // A failing final increment can end the loop before the check inside it, so the error is checked
  // once more.
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace vtts_coreml::run
