/*
 * Indexes one safetensors or GGUF weight file and serves its tensors by name. open peeks at the
 * first four bytes through a pread source, then open_safetensors or open_gguf maps the file. build
 * then parses the header, applies the NameMap, sorts and checks the names, and freezes the result
 * into one shared const Impl that every WeightStore and WeightPath copy points at. get and get_raw
 * set a per-entry atomic flag that unused and check_all_used later scan. The process-wide block
 * decoder is consulted only when a block-quantised tensor is widened to f32.
 */
#include "tensor/weight_store.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "tensor/detail/guard.hpp"
#include "tensor/detail/weight_file.hpp"
#include "tensor/half.hpp"

namespace tensor {

namespace {
// Shared by every store in the process. While it is null, block-quantised tensors fail in widen.
std::atomic<BlockDecoder> g_block_decoder{nullptr};
}  // namespace

// The release store pairs with the acquire load in widen, so writes made before the decoder is
// installed are visible to any thread that loads the pointer.
void set_block_decoder(BlockDecoder decoder) noexcept { g_block_decoder.store(decoder, std::memory_order_release); }

// Nothing here changes after build_index returns except the used flags. Those flags are atomic so
// that readers on several threads can set them through a const Impl.
struct WeightStore::Impl {
  WeightFormat format;
  std::filesystem::path path;
  std::shared_ptr<detail::ByteSource> source;
  // find's binary search depends on this order and on the names being unique; build_index ensures
  // both.
  std::vector<TensorEntry> entries;  // sorted by name
  // Holds one flag per entry, at the same index as the entry. It is a raw array because
  // std::atomic can be neither copied nor moved, so it cannot live in a vector.
  std::unique_ptr<std::atomic<bool>[]> used;
  std::map<std::string, std::string> metadata;
  std::map<std::string, GgufValue> gguf;

  // lower_bound finds the first name not less than the key, and the equality test turns a near
  // miss into null. For example, with entries a, b, c, looking up "bb" lands on c and returns
  // null.
  const TensorEntry* find(std::string_view name) const noexcept {
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const TensorEntry& e, std::string_view n) { return e.name < n; });
    return it != entries.end() && it->name == name ? &*it : nullptr;
  }
  // The index comes from pointer subtraction, so e must point into entries, as find's result does.
  // Relaxed ordering is used because the flag publishes no other data.
  void mark(const TensorEntry* e) const noexcept {
    used[static_cast<size_t>(e - entries.data())].store(true, std::memory_order_relaxed);
  }
  // Adds the file path to an error, except for stores built from memory, whose path is empty.
  Error located(Error e) const { return path.empty() ? e : e.with_path(path); }
};

namespace {

// Names the map drops are never indexed, so they never appear in names or unused. Sorting happens
// after renaming, which puts equal names side by side. The duplicate scan then catches collisions
// the map creates, e.g. a map that returns "same" for every name.
Result<std::shared_ptr<const WeightStore::Impl>> build_index(WeightFormat format, std::filesystem::path path,
                                                             std::shared_ptr<detail::ByteSource> source,
                                                             const NameMap& map) {
  auto parsed = format == WeightFormat::Gguf ? detail::parse_gguf(*source) : detail::parse_safetensors(*source);
  if (!parsed) return std::unexpected(path.empty() ? parsed.error() : parsed.error().with_path(path));
  auto impl = std::make_shared<WeightStore::Impl>();
  impl->format = format;
  impl->path = std::move(path);
  impl->source = std::move(source);
  impl->metadata = std::move(parsed->metadata);
  impl->gguf = std::move(parsed->gguf);
  for (TensorEntry& e : parsed->entries) {
    if (map) {
      auto renamed = map(e.name);
      if (!renamed) continue;
      e.name = std::move(*renamed);
    }
    impl->entries.push_back(std::move(e));
  }
  std::sort(impl->entries.begin(), impl->entries.end(),
            [](const TensorEntry& a, const TensorEntry& b) { return a.name < b.name; });
  for (size_t i = 1; i < impl->entries.size(); ++i)
    if (impl->entries[i].name == impl->entries[i - 1].name)
      return std::unexpected(impl->located(Error::msg(fmt::format("two tensors are indexed under the name \"{}\"",
                                                                  impl->entries[i].name))));
  // Each flag then starts false, so a fresh store reports every entry as unused.
  impl->used = std::make_unique<std::atomic<bool>[]>(impl->entries.size());
  for (size_t i = 0; i < impl->entries.size(); ++i) impl->used[i].store(false);
  // Handing the index out as const means no WeightStore can change it after this point.
  return std::shared_ptr<const WeightStore::Impl>(std::move(impl));
}

Result<std::shared_ptr<const WeightStore::Impl>> build(WeightFormat format, std::filesystem::path path,
                                                       std::shared_ptr<detail::ByteSource> source, const NameMap& map) {
  // Runs the index build inside detail::guarded under the context "reading weights".
  return detail::guarded("reading weights", [&] { return build_index(format, path, std::move(source), map); });
}

// Converts stored elements to f32.
Result<void> widen(DType dtype, const std::byte* src, float* dst, size_t n, const TensorEntry& e) {
  // Each element is read through memcpy because src has no alignment guarantee for T. Integers
  // convert by value, so an I64 of -3 becomes -3.0f, and large 64-bit values round to the nearest
  // float.
  auto load = [&]<class T>(T) {
    for (size_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, src + i * sizeof(T), sizeof(T));
      if constexpr (std::is_same_v<T, bool>) dst[i] = v ? 1.0f : 0.0f;
      else dst[i] = static_cast<float>(v);
    }
  };
  switch (dtype) {
    // F32 needs only a byte copy. The n == 0 test skips memcpy when the pointers may be null.
    case DType::F32: if (n) std::memcpy(dst, src, n * 4); return {};
    case DType::F16:
    case DType::BF16:
      for (size_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        dst[i] = dtype == DType::F16 ? f16_to_f32(h) : bf16_to_f32(h);
      }
      return {};
    case DType::F64: load(double{}); return {};
    case DType::U8: load(uint8_t{}); return {};
    case DType::I8: load(int8_t{}); return {};
    case DType::U16: load(uint16_t{}); return {};
    case DType::I16: load(int16_t{}); return {};
    case DType::U32: load(uint32_t{}); return {};
    case DType::I32: load(int32_t{}); return {};
    case DType::U64: load(uint64_t{}); return {};
    case DType::I64: load(int64_t{}); return {};
    // Bool is read one byte per element, and any nonzero byte counts as 1.0f.
    case DType::Bool:
      for (size_t i = 0; i < n; ++i) dst[i] = src[i] != std::byte{0} ? 1.0f : 0.0f;
      return {};
    default: break;
  }
  // Block types go to the installed decoder with the tensor's whole stored byte size and n output
  // floats. How blocks map to elements is left to the decoder.
  if (is_block_quantized(dtype)) {
    BlockDecoder dec = g_block_decoder.load(std::memory_order_acquire);
    if (!dec)
      return fail(fmt::format("tensor '{}' is stored as {} and no block decoder is installed", e.name, dtype_name(dtype)));
    return dec(dtype, std::span(src, e.size_bytes), std::span(dst, n));
  }
  return fail(fmt::format("tensor '{}' has dtype {}, which cannot be read as f32", e.name, dtype_name(dtype)));
}

// Equal, or equal after dropping leading axes of size 1 (GGUF writers drop them).
bool same_shape(const Shape& stored, const Shape& want, WeightFormat format) {
  if (stored == want) return true;
  if (format != WeightFormat::Gguf) return false;
  // strip always keeps at least the last axis: [1, 1, 4] becomes [4], [1] stays [1], and [] stays
  // []. So for GGUF, a stored [4] matches a requested [1, 1, 4]; safetensors requires exact
  // equality.
  auto strip = [](const Shape& s) {
    auto d = s.dims();
    size_t i = 0;
    while (i + 1 < d.size() && d[i] == 1) ++i;
    return d.subspan(i);
  };
  auto a = strip(stored), b = strip(want);
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Peeks through the pread source instead of mapping the file. A file shorter than 4 bytes leaves
// magic zeroed, so only the extension can pick GGUF. This source is dropped when the chosen opener
// maps the file again.
Result<WeightStore> WeightStore::open(const std::filesystem::path& path, const NameMap& map) {
  TENSOR_TRY(auto src, detail::open_file(path));
  std::byte magic[4] = {};
  if (src->size() >= 4) {
    auto r = src->read_at(0, magic);
    if (!r) return std::unexpected(r.error().with_path(path));
  }
  // A .gguf name with a damaged magic is still a GGUF: read it as one, so the
  // error says "bad magic" rather than describing a broken safetensors header.
  std::string ext = path.extension().string();
  // Lower-casing the extension lets names such as MODEL.GGUF count as GGUF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::memcmp(magic, "GGUF", 4) == 0 || ext == ".gguf") return open_gguf(path, map);
  return open_safetensors(path, map);
}

Result<WeightStore> WeightStore::open_safetensors(const std::filesystem::path& path, const NameMap& map) {
  TENSOR_TRY(auto src, detail::map_file(path));
  TENSOR_TRY(auto impl, build(WeightFormat::Safetensors, path, std::move(src), map));
  return WeightStore(std::move(impl));
}

Result<WeightStore> WeightStore::open_gguf(const std::filesystem::path& path, const NameMap& map) {
  // Mapped like safetensors: block rows are used in place by the quantised
  // projections, so loading touches only the header.
  TENSOR_TRY(auto src, detail::map_file(path));
  TENSOR_TRY(auto impl, build(WeightFormat::Gguf, path, std::move(src), map));
  return WeightStore(std::move(impl));
}

// The bytes are copied into a vector the store owns, so the caller's span need not outlive the
// store. A failed allocation becomes an error instead of an exception. The path stays empty, so
// errors name no file.
Result<WeightStore> WeightStore::from_bytes(std::span<const std::byte> bytes, WeightFormat format, const NameMap& map) {
  std::shared_ptr<detail::ByteSource> src;
  try {
    src = detail::memory_source(std::vector<std::byte>(bytes.begin(), bytes.end()));
  } catch (const std::bad_alloc&) {
    return fail("reading weights: out of memory");
  }
  TENSOR_TRY(auto impl, build(format, {}, std::move(src), map));
  return WeightStore(std::move(impl));
}

WeightFormat WeightStore::format() const noexcept { return impl_->format; }
const std::filesystem::path& WeightStore::path() const noexcept { return impl_->path; }
// The root has an empty prefix, so full_name returns the leaf alone.
WeightPath WeightStore::root() const { return WeightPath(*this, ""); }

// Entries are kept sorted, so the returned names come out sorted too.
std::vector<std::string> WeightStore::names() const {
  std::vector<std::string> out;
  out.reserve(impl_->entries.size());
  for (const auto& e : impl_->entries) out.push_back(e.name);
  return out;
}

const TensorEntry* WeightStore::find(std::string_view full_name) const noexcept { return impl_->find(full_name); }

// The entry is marked before any bytes are read, so it counts as used even if the read then fails.
// With a mapped source the span points into the mapping and owner keeps the source alive;
// otherwise the bytes are copied into a new buffer that becomes the owner. Offset and size come
// unchecked from the index, which relies on the parser having checked them against the file.
Result<RawTensor> WeightStore::get_raw(std::string_view full_name) const {
  const TensorEntry* e = impl_->find(full_name);
  if (!e) return fail(fmt::format("tensor '{}' not found", full_name));
  impl_->mark(e);
  RawTensor raw{e->dtype, e->shape, {}, {}};
  if (const std::byte* base = impl_->source->data()) {
    raw.bytes = std::span(base + e->offset, static_cast<size_t>(e->size_bytes));
    raw.owner = impl_->source;
    return raw;
  }
  std::shared_ptr<std::vector<std::byte>> buf;
  try {
    buf = std::make_shared<std::vector<std::byte>>(static_cast<size_t>(e->size_bytes));
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("tensor '{}': out of memory for {} bytes", e->name, e->size_bytes));
  }
  auto r = impl_->source->read_at(e->offset, *buf);
  if (!r) return std::unexpected(impl_->located(r.error().context(fmt::format("reading tensor '{}'", e->name))));
  raw.bytes = *buf;
  raw.owner = std::move(buf);
  return raw;
}

// There are four paths. Aligned F32 in a mapping is borrowed in place. Empty tensors return the
// newly allocated empty tensor. F32 from a source without a mapping is read straight into the
// output. Everything else, including misaligned mapped F32, goes through get_raw, which marks the
// entry, and then widen.
Result<Tensor> WeightStore::get(std::string_view full_name) const {
  const TensorEntry* e = impl_->find(full_name);
  if (!e) return fail(fmt::format("tensor '{}' not found", full_name));
  const size_t n = e->shape.elem_count();
  // Aligned f32 in a mapping: use it in place.
  if (e->dtype == DType::F32 && impl_->source->data() != nullptr) {
    const std::byte* p = impl_->source->data() + e->offset;
    // mmap returns a page-aligned base, so this test depends only on e->offset being a multiple of
    // alignof(float).
    if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) {
      impl_->mark(e);
      auto st = Storage::borrow(impl_->source, reinterpret_cast<const float*>(static_cast<const void*>(p)), n);
      return Tensor::from_storage(std::move(st), 0, e->shape);
    }
  }
  TENSOR_TRY(Tensor out, Tensor::empty(e->shape));
  // There are no bytes to read, but an empty tensor still counts as read.
  if (n == 0) {
    impl_->mark(e);
    return out;
  }
  if (e->dtype == DType::F32 && impl_->source->data() == nullptr) {
    impl_->mark(e);
    auto r = impl_->source->read_at(e->offset, std::as_writable_bytes(std::span(out.mutable_data(), n)));
    if (!r) return std::unexpected(impl_->located(r.error().context(fmt::format("reading tensor '{}'", e->name))));
    return out;
  }
  TENSOR_TRY(RawTensor raw, get_raw(full_name));
  auto w = widen(e->dtype, raw.bytes.data(), out.mutable_data(), n, *e);
  if (!w) return std::unexpected(w.error());
  return out;
}

// The shape is checked before anything is read, so a mismatch leaves the entry unmarked. For GGUF
// the stored shape may lack leading ones; reshape restores the requested shape, e.g. stored [4]
// read as [1, 1, 4].
Result<Tensor> WeightStore::get(std::string_view full_name, const Shape& shape) const {
  const TensorEntry* e = impl_->find(full_name);
  if (!e) return fail(fmt::format("tensor '{}' not found", full_name));
  if (!same_shape(e->shape, shape, impl_->format))
    return fail(fmt::format("shape mismatch for tensor '{}': expected {}, found {}", full_name, shape.to_string(),
                            e->shape.to_string()));
  TENSOR_TRY(Tensor t, get(full_name));
  if (t.shape() == shape) return t;
  return t.reshape(shape);
}

// Scans the flags in entry order, so the result is sorted by name. A name the excused predicate
// accepts is left out even though it was never read.
std::vector<std::string> WeightStore::unused(const std::function<bool(std::string_view)>& excused) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < impl_->entries.size(); ++i) {
    if (impl_->used[i].load(std::memory_order_relaxed)) continue;
    const std::string& name = impl_->entries[i].name;
    if (excused && excused(name)) continue;
    out.push_back(name);
  }
  return out;  // entries are sorted by name
}

// For two leftovers the message reads: 2 unused tensors ["a.unread", "c.unread"].
Result<void> WeightStore::check_all_used(const std::function<bool(std::string_view)>& excused) const {
  auto names = unused(excused);
  if (names.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
  list += "]";
  return fail(fmt::format("{} unused tensors {}", names.size(), list));
}

const std::map<std::string, std::string>& WeightStore::metadata() const noexcept { return impl_->metadata; }
const std::map<std::string, GgufValue>& WeightStore::gguf_metadata() const noexcept { return impl_->gguf; }

// ---------------------------------------------------------------- WeightPath

WeightPath WeightPath::pp(std::string_view segment) const { return WeightPath(store_, full_name(segment)); }

// For example, prefix "layers.0" with leaf "a" gives "layers.0.a". At the root no dot is added.
std::string WeightPath::full_name(std::string_view leaf) const {
  if (prefix_.empty()) return std::string(leaf);
  std::string s = prefix_;
  s += '.';
  s += leaf;
  return s;
}

// full_name allocates and can throw; this noexcept function turns any exception into false.
bool WeightPath::contains(std::string_view leaf) const noexcept {
  try {
    return store_.contains(full_name(leaf));
  } catch (...) {
    return false;
  }
}

// Scans every entry in a linear pass. Adding the dot to the prefix keeps "layers" from matching
// "layers2.x", and the length test excludes a name that equals the prefix plus the dot. Removing a
// shared prefix keeps the order, so the result stays sorted.
std::vector<std::string> WeightPath::names() const {
  std::vector<std::string> out;
  const std::string lead = prefix_.empty() ? std::string() : prefix_ + ".";
  for (const auto& e : store_.impl_->entries)
    if (e.name.size() > lead.size() && e.name.starts_with(lead)) out.push_back(e.name.substr(lead.size()));
  return out;
}

// As with contains, an exception from building the name becomes nullptr.
const TensorEntry* WeightPath::entry(std::string_view leaf) const noexcept {
  try {
    return store_.find(full_name(leaf));
  } catch (...) {
    return nullptr;
  }
}

// get checks the requested shape against the entry; get_unchecked returns the tensor in its stored
// shape.
Result<Tensor> WeightPath::get(std::string_view leaf, const Shape& shape) const { return store_.get(full_name(leaf), shape); }
Result<Tensor> WeightPath::get_unchecked(std::string_view leaf) const { return store_.get(full_name(leaf)); }
Result<RawTensor> WeightPath::get_raw(std::string_view leaf) const { return store_.get_raw(full_name(leaf)); }

}  // namespace tensor
