/*
 * Backs tensors with reference-counted Storage and builds the Tensor factories and views on top of
 * it. A Storage either owns its floats or keeps an owner alive: owned floats are 64-byte aligned
 * heap blocks recycled through a per-thread cache, or anonymous mappings for large zeroed buffers;
 * borrowed or adopted memory is held through that owner. A Tensor is a shared Storage plus an
 * element offset, a Shape and per-axis strides. Views such as narrow, transpose, broadcast_as,
 * unsqueeze and squeeze rewrite only those three and share the storage, while copy, contiguous and
 * a non-contiguous reshape gather elements row-major through copy_strided. Each factory checks its
 * shape with Shape::from before allocating.
 */
#include "tensor/tensor.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "tensor/detail/strided.hpp"

namespace tensor {

namespace {
// allocate_block and free_block must pass this same alignment to operator new and operator delete.
constexpr std::align_val_t kAlign{64};
// From this size zeroed storage is mapped rather than allocated and filled;
// smaller buffers are cheaper from the heap than as a system call each.
constexpr size_t kMappedZeroBytes = size_t{1} << 20;
// Mapped storage from 2 MiB up is a whole number of huge pages, advised to
// use them: a key/value cache then faults in 2 MiB at a time as generation
// reaches it, instead of a fault per 4 KiB page (some 20 us each here).
constexpr size_t kHugePage = size_t{2} << 20;

size_t mapped_length(size_t bytes) noexcept {
  // Below 2 MiB the exact byte count is mapped; from 2 MiB up it rounds to whole huge pages, so 3
  // MiB maps 4 MiB. The destructor recomputes the length with this function for munmap, so both
  // sides must agree.
  return bytes < kHugePage ? bytes : (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

Error oom(size_t n) { return Error::msg(fmt::format("cannot allocate a tensor of {} elements: out of memory", n)); }

// Freed buffers of up to kCachedBytes wait in a small per-thread cache for the
// next buffer of the same size. A generating thread makes about 120 tensors a
// frame, nearly all of a handful of sizes (a row of the model's widths), and
// each 64-byte aligned block from the C heap is a split and two frees inside
// the allocator (about 3% of the backbone thread's time). At most
// kCachedBlocks * kCachedBytes = 1 MiB per thread is held back.
constexpr size_t kCachedBytes = size_t{64} << 10;
constexpr size_t kCachedBlocks = 16;

class BlockCache {
 public:
  ~BlockCache() {
    // Set before the blocks are freed, so that any Storage destroyed later during this thread's
    // exit bypasses the cache object, which is then gone.
    closed_ = true;  // storage freed later in this thread's exit goes straight to the heap
    for (size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i].p, kAlign);
  }
  // A cached block of exactly `bytes`, or null.
  void* take(size_t bytes) noexcept {
    // Searches from the newest entry and moves the last entry into the hole so that the array
    // stays dense; the order of the other entries does not matter.
    for (size_t i = count_; i-- > 0;)
      if (blocks_[i].bytes == bytes) {
        void* p = blocks_[i].p;
        blocks_[i] = blocks_[--count_];
        return p;
      }
    return nullptr;
  }
  // Keeps p (bytes long) for reuse; false when it is full.
  bool keep(void* p, size_t bytes) noexcept {
    // When it returns false, free_block hands the block to the heap instead.
    if (count_ == kCachedBlocks) return false;
    blocks_[count_++] = {p, bytes};
    return true;
  }
  static bool closed() noexcept { return closed_; }

 private:
  struct Block {
    void* p;
    size_t bytes;
  };
  Block blocks_[kCachedBlocks];
  size_t count_ = 0;
  // A separate thread_local bool rather than a member, so it can still be read after this thread's
  // BlockCache has been destroyed.
  static thread_local bool closed_;
};
thread_local bool BlockCache::closed_ = false;

BlockCache& block_cache() noexcept {
  thread_local BlockCache cache;
  return cache;
}

void* allocate_block(size_t bytes) {
  // Only exact-size matches are reused, so a reused block is as long as the byte count its Storage
  // later frees it with.
  if (bytes <= kCachedBytes && !BlockCache::closed())
    if (void* p = block_cache().take(bytes)) return p;
  return ::operator new(bytes, kAlign);
}

void free_block(void* p, size_t bytes) noexcept {
  if (bytes <= kCachedBytes && !BlockCache::closed() && block_cache().keep(p, bytes)) return;
  ::operator delete(p, kAlign);
}
}  // namespace

// ---------------------------------------------------------------- Storage

Result<std::shared_ptr<Storage>> Storage::allocate(size_t n) {
  // An overflowing byte count and a failed new are both reported as out of memory. For n == 0 the
  // storage has a null data pointer and owns nothing.
  auto bytes = checked_mul(n, sizeof(float));
  if (!bytes) return std::unexpected(oom(n));
  try {
    std::shared_ptr<Storage> s(new Storage());
    if (n > 0) {
      s->data_ = static_cast<float*>(allocate_block(*bytes));
      s->owns_ = true;
    }
    s->size_ = n;
    s->writable_ = true;
    return s;
  } catch (const std::bad_alloc&) {
    return std::unexpected(oom(n));
  }
}

Result<std::shared_ptr<Storage>> Storage::allocate_zeroed(size_t n) {
  auto bytes = checked_mul(n, sizeof(float));
  if (!bytes) return std::unexpected(oom(n));
  // Below 1 MiB, a heap block is zeroed with memset. From 1 MiB up, an anonymous mapping is used
  // instead, whose pages the kernel supplies already zeroed, so nothing is written up front.
  if (*bytes < kMappedZeroBytes) {
    TENSOR_TRY(auto s, allocate(n));
    if (n > 0) std::memset(s->mutable_data(), 0, *bytes);
    return s;
  }
  try {
    std::shared_ptr<Storage> s(new Storage());
    const size_t length = mapped_length(*bytes);
    // Rounding up to a huge page can wrap for byte counts near SIZE_MAX; a length shorter than the
    // request means it wrapped.
    if (length < *bytes) return std::unexpected(oom(n));
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::unexpected(oom(n));
    if (length >= kHugePage) (void)::madvise(p, length, MADV_HUGEPAGE);  // advice only: 4 KiB pages work too
    s->data_ = static_cast<const float*>(p);  // page-aligned
    s->size_ = n;
    s->owns_ = true;
    s->mapped_ = true;
    s->writable_ = true;
    return s;
  } catch (const std::bad_alloc&) {
    return std::unexpected(oom(n));
  }
}

// writable_ stays false, so slice_set refuses to write into the result. owner_ keeps the memory
// behind data alive as long as this storage lives, and the destructor frees nothing.
std::shared_ptr<Storage> Storage::borrow(std::shared_ptr<const void> owner, const float* data, size_t n) {
  std::shared_ptr<Storage> s(new Storage());
  s->data_ = data;
  s->size_ = n;
  s->owner_ = std::move(owner);
  return s;
}

std::shared_ptr<Storage> Storage::adopt(std::vector<float> values) {
  // The vector moves into a shared holder, so its buffer stays in place while data_ points into
  // it. owns_ stays false, so freeing is left to the holder.
  auto holder = std::make_shared<std::vector<float>>(std::move(values));
  std::shared_ptr<Storage> s(new Storage());
  s->data_ = holder->data();
  s->size_ = holder->size();
  s->writable_ = true;
  s->owner_ = std::move(holder);
  return s;
}

Storage::~Storage() {
  // The length is recomputed from size_ the same way allocate and allocate_zeroed computed it, so
  // size_ must not change after allocation.
  if (owns_ && mapped_) ::munmap(const_cast<float*>(data_), mapped_length(size_ * sizeof(float)));
  else if (owns_) free_block(const_cast<float*>(data_), size_ * sizeof(float));
}

// ---------------------------------------------------------------- helpers

std::array<int64_t, kMaxRank> contiguous_strides(const Shape& shape) noexcept {
  // Row-major strides with the last axis at 1. A zero-sized axis counts as 1, as in Shape::from's
  // check: [2, 0, 3] gives [3, 3, 1].
  std::array<int64_t, kMaxRank> s{};
  int64_t acc = 1;
  for (size_t i = shape.rank(); i-- > 0;) {
    s[i] = acc;
    acc *= static_cast<int64_t>(shape[i] == 0 ? 1 : shape[i]);
  }
  return s;
}

struct TensorAccess {
  // Builds a Tensor straight from its four parts, with no shape or bounds check.
  static Tensor make(std::shared_ptr<Storage> st, size_t off, Shape sh, std::array<int64_t, kMaxRank> str) {
    return Tensor(std::move(st), off, sh, str);
  }
};

namespace {

// Copies src (any strides) into dst (contiguous, same element count), row-major.
void copy_strided(const Tensor& src, float* dst) {
  // Returning early for an empty tensor also keeps the code away from data(), which is null then.
  if (src.elem_count() == 0) return;
  if (src.is_contiguous()) {
    std::memcpy(dst, src.data(), src.elem_count() * sizeof(float));
    return;
  }
  const float* s = src.data();
  // The walk hands over runs of n elements, each with its base offset and innermost stride. Each
  // run is written to the next n destination floats.
  auto w = detail::make_walk<1>(src.shape().dims(), {src.strides()});
  float* out = dst;
  detail::walk(w, [&](const std::array<int64_t, 1>& base, const std::array<int64_t, 1>& st, size_t n) {
    const float* p = s + base[0];
    const int64_t inc = st[0];
    if (inc == 1) {
      std::memcpy(out, p, n * sizeof(float));
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = p[static_cast<int64_t>(i) * inc];
    }
    out += n;
  });
}

}  // namespace

// ---------------------------------------------------------------- Tensor

Tensor::Tensor() : shape_({0}) { strides_ = contiguous_strides(shape_); }

Result<Tensor> Tensor::empty(const Shape& shape) {
  // The shape is checked again because one built with the initializer-list constructor was never
  // checked for overflow.
  TENSOR_TRY(auto checked, Shape::from(shape.dims()));
  TENSOR_TRY(auto st, Storage::allocate(checked.elem_count()));
  return Tensor(std::move(st), 0, checked, contiguous_strides(checked));
}

Result<Tensor> Tensor::full(const Shape& shape, float value) {
  TENSOR_TRY(auto t, empty(shape));
  std::fill_n(t.mutable_data(), t.elem_count(), value);
  return t;
}

Result<Tensor> Tensor::zeros(const Shape& shape) {
  TENSOR_TRY(auto checked, Shape::from(shape.dims()));
  // Large zeroed tensors may come from an anonymous mapping, so this is not just empty() followed
  // by a fill.
  TENSOR_TRY(auto st, Storage::allocate_zeroed(checked.elem_count()));
  return Tensor(std::move(st), 0, checked, contiguous_strides(checked));
}
Result<Tensor> Tensor::ones(const Shape& shape) { return full(shape, 1.0f); }

Result<Tensor> Tensor::from_vec(std::vector<float> values, const Shape& shape) {
  TENSOR_TRY(auto checked, Shape::from(shape.dims()));
  if (values.size() != checked.elem_count())
    return fail(fmt::format("{} values do not fill a tensor of shape {}", values.size(), checked.to_string()));
  // The vector's buffer becomes the storage without a copy.
  auto st = Storage::adopt(std::move(values));
  return Tensor(std::move(st), 0, checked, contiguous_strides(checked));
}

Result<Tensor> Tensor::from_span(std::span<const float> values, const Shape& shape) {
  TENSOR_TRY(auto checked, Shape::from(shape.dims()));
  if (values.size() != checked.elem_count())
    return fail(fmt::format("{} values do not fill a tensor of shape {}", values.size(), checked.to_string()));
  TENSOR_TRY(auto out, empty(checked));
  // Skipped when empty, since out.mutable_data() is null then.
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
  return out;
}

Tensor Tensor::scalar(float value) {
  auto st = Storage::allocate(1);
  if (!st) std::abort();  // one float
  (*st)->mutable_data()[0] = value;
  // A rank-0 tensor uses no strides; the all-zero array is never read.
  return Tensor(std::move(*st), 0, Shape{}, {});
}

Result<Tensor> Tensor::from_storage(std::shared_ptr<Storage> storage, size_t offset, const Shape& shape) {
  TENSOR_TRY(auto checked, Shape::from(shape.dims()));
  const size_t n = checked.elem_count();
  // offset + n must not wrap and must end within storage->size(); a null storage fails the same
  // check.
  auto end = checked_add(offset, n);
  if (!storage || !end || *end > storage->size())
    return fail(fmt::format("a tensor of shape {} at offset {} does not fit its storage", checked.to_string(), offset));
  return Tensor(std::move(storage), offset, checked, contiguous_strides(checked));
}

size_t Tensor::dim(int axis) const noexcept {
  // Out-of-range axes give 0 instead of an error, unlike resolve_axis; dim(-1) is the last axis.
  const long a = axis < 0 ? static_cast<long>(rank()) + axis : axis;
  if (a < 0 || a >= static_cast<long>(rank())) return 0;
  return shape_[static_cast<size_t>(a)];
}

int64_t Tensor::stride(int axis) const noexcept {
  const long a = axis < 0 ? static_cast<long>(rank()) + axis : axis;
  if (a < 0 || a >= static_cast<long>(rank())) return 0;
  return strides_[static_cast<size_t>(a)];
}

bool Tensor::is_contiguous() const noexcept {
  // Empty tensors count as contiguous whatever their strides.
  if (elem_count() == 0) return true;
  int64_t acc = 1;
  for (size_t i = rank(); i-- > 0;) {
    // Size-1 axes are skipped because their stride is never stepped: a [3, 1] tensor with strides
    // [1, 7] counts as contiguous.
    if (shape_[i] != 1 && strides_[i] != acc) return false;
    acc *= static_cast<int64_t>(shape_[i]);
  }
  return true;
}

namespace {
template <size_t N>
Result<std::array<size_t, N>> dims_n(const Shape& s, std::string_view op) {
  if (s.rank() != N)
    return fail(fmt::format("{}: expected a tensor of rank {}, got shape {}", op, N, s.to_string()));
  std::array<size_t, N> d;
  for (size_t i = 0; i < N; ++i) d[i] = s[i];
  return d;
}
}  // namespace

Result<std::array<size_t, 1>> Tensor::dims1(std::string_view op) const { return dims_n<1>(shape_, op); }
Result<std::array<size_t, 2>> Tensor::dims2(std::string_view op) const { return dims_n<2>(shape_, op); }
Result<std::array<size_t, 3>> Tensor::dims3(std::string_view op) const { return dims_n<3>(shape_, op); }
Result<std::array<size_t, 4>> Tensor::dims4(std::string_view op) const { return dims_n<4>(shape_, op); }
Result<std::array<size_t, 5>> Tensor::dims5(std::string_view op) const { return dims_n<5>(shape_, op); }

const float* Tensor::data() const noexcept {
  // Null for empty tensors, including the default tensor of shape [0].
  if (!storage_ || elem_count() == 0) return nullptr;
  return storage_->data() + offset_;
}

float* Tensor::mutable_data() noexcept {
  if (!storage_ || elem_count() == 0) return nullptr;
  float* p = storage_->mutable_data();
  // Null when the storage hands back no writable pointer, so callers must check before writing.
  return p ? p + offset_ : nullptr;
}

std::vector<float> Tensor::to_vec() const {
  std::vector<float> out(elem_count());
  copy_strided(*this, out.data());
  return out;
}

Result<float> Tensor::item() const {
  if (elem_count() != 1)
    return fail(fmt::format("item: expected a tensor of one element, got shape {}", shape_.to_string()));
  return data()[0];
}

// ---------------------------------------------------------------- views

Result<Tensor> Tensor::narrow(int axis, size_t start, size_t len) const {
  TENSOR_TRY(size_t a, resolve_axis(axis, rank()));
  const size_t n = shape_[a];
  // Written as len > n - start so that start + len cannot overflow; start == n with len 0 passes.
  if (start > n || len > n - start)
    return fail(fmt::format("narrow: range {}..{} is out of bounds for axis {} of shape {}", start,
                            static_cast<unsigned long long>(start) + len, a, shape_.to_string()));
  Tensor t = *this;
  t.shape_ = shape_.with(a, len);
  // An empty slice keeps the old offset, so even at start == n it never points past the storage.
  if (len > 0) t.offset_ = offset_ + start * static_cast<size_t>(strides_[a]);
  return t;
}

Result<Tensor> Tensor::reshape(const Shape& shape) const {
  TENSOR_TRY(auto checked, Shape::from(shape.dims()));
  if (checked.elem_count() != elem_count())
    return fail(fmt::format("reshape: cannot view shape {} as {}", shape_.to_string(), checked.to_string()));
  // A contiguous tensor is viewed with fresh strides over the same storage. Otherwise the data is
  // copied first, and the result shares that copy's storage.
  if (is_contiguous()) return Tensor(storage_, offset_, checked, contiguous_strides(checked));
  TENSOR_TRY(auto c, copy());
  return Tensor(c.storage_, 0, checked, contiguous_strides(checked));
}

Result<Tensor> Tensor::transpose(int axis_a, int axis_b) const {
  TENSOR_TRY(size_t a, resolve_axis(axis_a, rank()));
  TENSOR_TRY(size_t b, resolve_axis(axis_b, rank()));
  Tensor t = *this;
  if (a == b) return t;
  std::array<size_t, kMaxRank> d{};
  for (size_t i = 0; i < rank(); ++i) d[i] = shape_[i];
  std::swap(d[a], d[b]);
  std::swap(t.strides_[a], t.strides_[b]);
  // Cannot fail, since the dims are a permutation of an already valid shape.
  t.shape_ = *Shape::from(std::span<const size_t>(d.data(), rank()));
  return t;
}

Result<Tensor> Tensor::t() const {
  if (rank() < 2) return fail(fmt::format("t: expected at least 2 axes, got shape {}", shape_.to_string()));
  return transpose(-2, -1);
}

Result<Tensor> Tensor::broadcast_as(const Shape& shape) const {
  if (shape.rank() < rank())
    return fail(fmt::format("cannot broadcast shape {} to {}", shape_.to_string(), shape.to_string()));
  TENSOR_TRY(auto checked, Shape::from(shape.dims()));
  std::array<int64_t, kMaxRank> st{};
  // New leading axes and stretched size-1 axes get stride 0, so every index along them reads the
  // same element: a contiguous [3] broadcast to [2, 3] gets strides [0, 1].
  const size_t lead = shape.rank() - rank();
  for (size_t i = 0; i < shape.rank(); ++i) {
    if (i < lead) {
      st[i] = 0;
      continue;
    }
    const size_t own = shape_[i - lead];
    if (own == shape[i]) st[i] = strides_[i - lead];
    else if (own == 1) st[i] = 0;
    else return fail(fmt::format("cannot broadcast shape {} to {}", shape_.to_string(), shape.to_string()));
  }
  return Tensor(storage_, offset_, checked, st);
}

Result<Tensor> Tensor::unsqueeze(int axis) const {
  // axis may be rank (append)
  const long r = static_cast<long>(rank());
  // Negative axes count from rank + 1, so -1 appends: at rank 2, unsqueeze(-1) inserts at index 2.
  const long a = axis < 0 ? r + 1 + axis : axis;
  if (a < 0 || a > r || rank() == kMaxRank)
    return fail(fmt::format("unsqueeze: axis {} out of range for shape {}", axis, shape_.to_string()));
  Tensor t = *this;
  const size_t ua = static_cast<size_t>(a);
  t.shape_ = shape_.inserted(ua, 1);
  for (size_t i = rank(); i > ua; --i) t.strides_[i] = strides_[i - 1];
  // The new axis takes the span of the axis it precedes, or 1 when appended, so a contiguous view
  // stays contiguous. [2, 3] with strides [3, 1], unsqueezed at 1, gives [2, 1, 3] with strides
  // [3, 3, 1].
  t.strides_[ua] = ua < rank() ? strides_[ua] * static_cast<int64_t>(shape_[ua]) : 1;
  return t;
}

Result<Tensor> Tensor::squeeze(int axis) const {
  TENSOR_TRY(size_t a, resolve_axis(axis, rank()));
  if (shape_[a] != 1)
    return fail(fmt::format("squeeze: axis {} of shape {} is not of size 1", a, shape_.to_string()));
  Tensor t = *this;
  t.shape_ = shape_.without(a);
  for (size_t i = a; i + 1 < rank(); ++i) t.strides_[i] = strides_[i + 1];
  // The freed last slot is reset to 0 so that no stale stride remains past the new rank.
  t.strides_[rank() - 1] = 0;
  return t;
}

Result<Tensor> Tensor::contiguous() const {
  // Even a contiguous tensor gets recomputed strides. The default tensor has no storage and goes
  // to copy().
  if (is_contiguous() && storage_) return Tensor(storage_, offset_, shape_, contiguous_strides(shape_));
  return copy();
}

Result<Tensor> Tensor::copy() const {
  TENSOR_TRY(auto out, empty(shape_));
  copy_strided(*this, out.mutable_data());
  return out;
}

Result<void> Tensor::slice_set(const Tensor& src, int axis, size_t start) {
  TENSOR_TRY(size_t a, resolve_axis(axis, rank()));
  if (src.rank() != rank())
    return fail(fmt::format("slice_set: source shape {} does not match target shape {}", src.shape_.to_string(),
                            shape_.to_string()));
  for (size_t i = 0; i < rank(); ++i)
    if (i != a && src.shape_[i] != shape_[i])
      return fail(fmt::format("slice_set: source shape {} does not match target shape {} outside axis {}",
                              src.shape_.to_string(), shape_.to_string(), a));
  const size_t len = src.shape_[a];
  // Uses the same overflow-free bounds form as narrow.
  if (start > shape_[a] || len > shape_[a] - start)
    return fail(fmt::format("slice_set: writing {} positions at {} overflows axis {} of size {} (shape {})", len,
                            start, a, shape_[a], shape_.to_string()));
  // An empty write returns before the writability checks, so it succeeds even on a read-only
  // target.
  if (src.elem_count() == 0) return {};
  if (!storage_ || !storage_->is_writable())
    return fail("slice_set: the target tensor is read-only (memory-mapped weights)");
  // A zero stride on an axis longer than 1 makes several indices share one element, so writing
  // through such a view is refused.
  for (size_t i = 0; i < rank(); ++i)
    if (strides_[i] == 0 && shape_[i] > 1)
      return fail(fmt::format("slice_set: the target of shape {} is a broadcast view", shape_.to_string()));
  // Copy the source first when it shares our storage: the write must not read its own output.
  Tensor source = src;
  if (src.shares_storage_with(*this)) {
    TENSOR_TRY(auto c, src.copy());
    source = std::move(c);
  }
  // The narrowed view supplies the target's offset and shape. The walk then steps the target and
  // source strides together over that shape.
  TENSOR_TRY(Tensor target, narrow(static_cast<int>(a), start, len));
  float* dst = storage_->mutable_data() + target.offset_;
  const float* s = source.storage_->data() + source.offset_;
  auto w = detail::make_walk<2>(target.shape_.dims(), {target.strides(), source.strides()});
  detail::walk(w, [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& st, size_t n) {
    float* d = dst + base[0];
    const float* p = s + base[1];
    // When both strides are 1, the run is copied with a single memcpy.
    if (st[0] == 1 && st[1] == 1) {
      std::memcpy(d, p, n * sizeof(float));
    } else {
      for (size_t i = 0; i < n; ++i) d[static_cast<int64_t>(i) * st[0]] = p[static_cast<int64_t>(i) * st[1]];
    }
  });
  return {};
}

std::string Tensor::debug_string() const {
  std::string s = fmt::format("Tensor{}", shape_.to_string());
  auto v = to_vec();
  s += " [";
  // Only the first 8 values are printed, although to_vec has copied the whole tensor.
  for (size_t i = 0; i < v.size() && i < 8; ++i) s += fmt::format("{}{}", i ? ", " : "", v[i]);
  if (v.size() > 8) s += ", ...";
  s += "]";
  return s;
}

}  // namespace tensor
