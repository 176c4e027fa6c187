// GGUF header parser: magic, version, counts, metadata records and tensor
// infos, read through a bounded buffered reader; every count and length is
// checked against what is left of the file before anything is allocated.
#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "tensor/detail/weight_file.hpp"

namespace tensor::detail {
namespace {

// Every parse error passes through here, so each message starts with the same "invalid GGUF file:
// " prefix.
Error bad(std::string text) { return Error::msg("invalid GGUF file: " + std::move(text)); }

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" little-endian
constexpr uint32_t kDefaultAlignment = 32;
// Arrays longer than this still record their full count, but their items are not kept (see
// read_value).
constexpr uint64_t kMaxKeptArray = 65536;
// The default cap on a string's length prefix: 2^30 bytes, 1 GiB. Keys and tensor names pass a
// tighter cap of 65535.
constexpr uint64_t kMaxStringLength = 1u << 30;

// The values are the type codes stored in the file. read_value rejects element types by comparing
// against F64 numerically, so the numbering must stay contiguous.
enum ValueType : uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7, STRING = 8, ARRAY = 9, U64 = 10, I64 = 11,
  F64 = 12,
};

// Gives the byte width of fixed-size scalars. STRING, ARRAY and unknown codes give 0, so callers
// must not divide by it for those types.
size_t fixed_size(uint32_t t) {
  switch (t) {
    case U8: case I8: case BOOL: return 1;
    case U16: case I16: return 2;
    case U32: case I32: case F32: return 4;
    case U64: case I64: case F64: return 8;
    default: return 0;
  }
}

// Sequential reader over a byte source with an 8 KiB buffer.
class Reader {
 public:
  explicit Reader(const ByteSource& src) : src_(src), size_(src.size()) {}

  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

  // Fails before copying anything if n exceeds what is left, leaving the position unchanged. When
  // the buffer is drained, it refills from the source at pos_ with at most 8192 bytes and never
  // reads past the end. For example, reading 10000 bytes at offset 0 of a large file copies 8192
  // bytes, refills, then copies 1808.
  Result<void> read(void* out, size_t n) {
    if (n > remaining())
      return std::unexpected(bad(fmt::format("truncated: {} bytes needed at offset {}, {} left", n, pos_, remaining())));
    auto* dst = static_cast<std::byte*>(out);
    while (n > 0) {
      if (buf_pos_ == buf_len_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf_), remaining()));
        TENSOR_CHECK(src_.read_at(pos_, std::span(buf_, want)));
        buf_pos_ = 0;
        buf_len_ = want;
      }
      const size_t take = std::min(n, buf_len_ - buf_pos_);
      std::memcpy(dst, buf_ + buf_pos_, take);
      dst += take;
      buf_pos_ += take;
      pos_ += take;
      n -= take;
    }
    return {};
  }

  template <class T>
  Result<T> get() {
    T v;
    TENSOR_CHECK(read(&v, sizeof(T)));
    return v;  // little-endian host
  }

  // If n lies within the buffered bytes, only the buffer cursor moves. Otherwise the buffer is
  // dropped, and the next read refills at the new pos_. For example, with 100 bytes buffered,
  // skip(40) keeps the buffer, while skip(500) discards it.
  Result<void> skip(uint64_t n) {
    if (n > remaining()) return std::unexpected(bad(fmt::format("truncated: cannot skip {} bytes at offset {}", n, pos_)));
    // drop the buffer and move on
    const uint64_t in_buf = buf_len_ - buf_pos_;
    if (n <= in_buf) {
      buf_pos_ += static_cast<size_t>(n);
    } else {
      buf_pos_ = buf_len_ = 0;
    }
    pos_ += n;
    return {};
  }

  // Reads an 8-byte length, then that many bytes. The length is checked against both the file's
  // remainder and max_len before the string is allocated. pos_ - 8 in the message points back at
  // the length field.
  Result<std::string> string(std::string_view what, uint64_t max_len = kMaxStringLength) {
    TENSOR_TRY(uint64_t len, get<uint64_t>());
    if (len > remaining() || len > max_len)
      return std::unexpected(bad(fmt::format("{} of {} bytes at offset {} does not fit the file", what, len, pos_ - 8)));
    std::string s(static_cast<size_t>(len), '\0');
    TENSOR_CHECK(read(s.data(), s.size()));
    return s;
  }

 private:
  const ByteSource& src_;
  uint64_t size_;
  uint64_t pos_ = 0;
  std::byte buf_[8192];
  size_t buf_pos_ = 0, buf_len_ = 0;
};

// Integers widen to uint64_t or int64_t by signedness, and floats widen to double. v.type keeps
// the file's own code, so callers can still tell a U32 from a U64. A boolean byte above 1 is
// rejected.
Result<GgufValue> read_scalar(Reader& r, uint32_t type) {
  GgufValue v;
  v.type = type;
  switch (type) {
    case U8: { TENSOR_TRY(auto x, r.get<uint8_t>()); v.value = uint64_t{x}; break; }
    case I8: { TENSOR_TRY(auto x, r.get<int8_t>()); v.value = int64_t{x}; break; }
    case U16: { TENSOR_TRY(auto x, r.get<uint16_t>()); v.value = uint64_t{x}; break; }
    case I16: { TENSOR_TRY(auto x, r.get<int16_t>()); v.value = int64_t{x}; break; }
    case U32: { TENSOR_TRY(auto x, r.get<uint32_t>()); v.value = uint64_t{x}; break; }
    case I32: { TENSOR_TRY(auto x, r.get<int32_t>()); v.value = int64_t{x}; break; }
    case F32: { TENSOR_TRY(auto x, r.get<float>()); v.value = double{x}; break; }
    case BOOL: {
      TENSOR_TRY(auto x, r.get<uint8_t>());
      if (x > 1) return std::unexpected(bad(fmt::format("a boolean holds {}", x)));
      v.value = x != 0;
      break;
    }
    case STRING: { TENSOR_TRY(auto s, r.string("a string")); v.value = std::move(s); break; }
    case U64: { TENSOR_TRY(auto x, r.get<uint64_t>()); v.value = x; break; }
    case I64: { TENSOR_TRY(auto x, r.get<int64_t>()); v.value = x; break; }
    case F64: { TENSOR_TRY(auto x, r.get<double>()); v.value = x; break; }
    default: return std::unexpected(bad(fmt::format("unknown metadata value type {}", type)));
  }
  return v;
}

// An array is stored as a u32 element type, then a u64 count. The fit check multiplies the count
// by the smallest possible element size. For example, 1,000,000 U32 items need at least 4,000,000
// bytes left, and strings need at least their 8-byte length prefix.
Result<GgufValue> read_value(Reader& r, uint32_t type) {
  if (type != ARRAY) return read_scalar(r, type);
  TENSOR_TRY(uint32_t elem, r.get<uint32_t>());
  TENSOR_TRY(uint64_t count, r.get<uint64_t>());
  if (elem == ARRAY) return std::unexpected(bad("arrays of arrays are not supported"));
  if (elem > F64) return std::unexpected(bad(fmt::format("unknown array element type {}", elem)));
  const uint64_t min_size = elem == STRING ? 8 : fixed_size(elem);
  if (count > r.remaining() / min_size)
    return std::unexpected(bad(fmt::format("an array of {} elements does not fit the file", count)));
  GgufValue v;
  v.type = ARRAY;
  v.array_type = elem;
  v.array_count = count;
  std::vector<GgufValue> items;
  // Fixed-size items of an oversized array are skipped in one step on the first pass. The product
  // cannot overflow, because count <= remaining / size was checked. Strings must still be read one
  // by one to find their end, and are then dropped. The stored value is an empty vector while
  // array_count holds the real count.
  const bool keep = count <= kMaxKeptArray;
  if (keep) items.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (!keep && elem != STRING) {
      TENSOR_CHECK(r.skip(count * fixed_size(elem)));
      break;
    }
    TENSOR_TRY(GgufValue item, read_scalar(r, elem));
    if (keep) items.push_back(std::move(item));
  }
  v.value = std::move(items);
  return v;
}

}  // namespace

// Steps run in this order: header, metadata, alignment, tensor infos, then offsets resolved
// against the data section, then the overlap check. Alignment must come from the metadata before
// any tensor offset is checked.
Result<ParsedFile> parse_gguf(const ByteSource& src) {
  Reader r(src);
  TENSOR_TRY(uint32_t magic, r.get<uint32_t>());
  if (magic != kMagic) return std::unexpected(bad("bad magic (not a GGUF file)"));
  TENSOR_TRY(uint32_t version, r.get<uint32_t>());
  // Version 3 written big-endian reads as 0x03000000: its low 16 bits are zero.
  if ((version & 0xffff) == 0 && version != 0)
    return std::unexpected(bad(fmt::format("version {:#x} looks byte-swapped (big-endian files are not supported)", version)));
  if (version != 2 && version != 3)
    return std::unexpected(bad(fmt::format("unsupported version {} (2 and 3 are read)", version)));
  TENSOR_TRY(uint64_t n_tensors, r.get<uint64_t>());
  TENSOR_TRY(uint64_t n_kv, r.get<uint64_t>());
  // Each metadata record takes at least 13 bytes, each tensor info at least 32.
  if (n_kv > r.remaining() / 13)
    return std::unexpected(bad(fmt::format("{} metadata records cannot fit the file", n_kv)));
  if (n_tensors > r.remaining() / 32)
    return std::unexpected(bad(fmt::format("{} tensors cannot fit the file", n_tensors)));

  ParsedFile out;
  for (uint64_t i = 0; i < n_kv; ++i) {
    TENSOR_TRY(std::string key, r.string("a metadata key", 65535));
    if (key.empty()) return std::unexpected(bad("an empty metadata key"));
    TENSOR_TRY(uint32_t type, r.get<uint32_t>());
    auto value = read_value(r, type);
    if (!value) return std::unexpected(value.error().context(fmt::format("metadata \"{}\"", key)));
    // emplace returns false in second when the key was already present.
    if (!out.gguf.emplace(key, std::move(*value)).second)
      return std::unexpected(bad(fmt::format("duplicate metadata key \"{}\"", key)));
  }

  uint64_t alignment = kDefaultAlignment;
  // read_scalar widens a U32 into uint64_t, so get_if finds it. The type test still requires the
  // file to have stored it as U32. The limit is 2^24.
  if (auto it = out.gguf.find("general.alignment"); it != out.gguf.end()) {
    const auto* a = std::get_if<uint64_t>(&it->second.value);
    if (it->second.type != U32 || !a || *a == 0 || !std::has_single_bit(*a) || *a > (1u << 24))
      return std::unexpected(bad("general.alignment must be a power of two stored as uint32"));
    alignment = *a;
  }

  std::set<std::string> names;
  // (no reserve from the file's count: it is only bounded by the file size)
  std::vector<uint64_t> rel_offsets;
  for (uint64_t i = 0; i < n_tensors; ++i) {
    TENSOR_TRY(std::string name, r.string("a tensor name", 65535));
    if (!names.insert(name).second) return std::unexpected(bad(fmt::format("duplicate tensor \"{}\"", name)));
    TENSOR_TRY(uint32_t n_dims, r.get<uint32_t>());
    if (n_dims == 0 || n_dims > 4)
      return std::unexpected(bad(fmt::format("tensor \"{}\" has {} dimensions (1 to 4 are allowed)", name, n_dims)));
    std::array<size_t, 4> dims{};
    for (uint32_t d = 0; d < n_dims; ++d) {
      TENSOR_TRY(uint64_t v, r.get<uint64_t>());
      if (v > (uint64_t{1} << 62))
        return std::unexpected(bad(fmt::format("tensor \"{}\" has the absurd dimension {}", name, v)));
      // For example, GGUF dims [4096, 1024] become the shape {1024, 4096}, so the row length below
      // is 4096.
      dims[n_dims - 1 - d] = static_cast<size_t>(v);  // GGUF lists the fastest-varying dimension first
    }
    TENSOR_TRY(uint32_t type_id, r.get<uint32_t>());
    TENSOR_TRY(uint64_t offset, r.get<uint64_t>());
    auto dtype = dtype_from_ggml(type_id);
    if (!dtype) return std::unexpected(bad(fmt::format("tensor \"{}\" has the unknown type id {}", name, type_id)));
    auto shape = Shape::from(std::span<const size_t>(dims.data(), n_dims));
    if (!shape) return std::unexpected(bad(fmt::format("tensor \"{}\": {}", name, shape.error().to_string())));
    const auto& info = dtype_info(*dtype);
    // The innermost dimension must hold whole blocks. A row of 4096 passes a 32-element block,
    // while a row of 100 fails.
    const size_t row = (*shape)[n_dims - 1];
    if (row % info.block_elems != 0)
      return std::unexpected(bad(fmt::format("tensor \"{}\" has rows of {} elements, not a multiple of the {}-element {} block",
                                             name, row, info.block_elems, info.name)));
    auto bytes = dtype_bytes(*dtype, shape->elem_count());
    if (!bytes) return std::unexpected(bad(fmt::format("tensor \"{}\" is too large", name)));
    // data_start is itself rounded to the alignment, so an aligned relative offset gives an
    // aligned absolute offset.
    if (offset % alignment != 0)
      return std::unexpected(bad(fmt::format("tensor \"{}\" has offset {}, not a multiple of the alignment {}", name, offset, alignment)));
    out.entries.push_back(TensorEntry{std::move(name), *dtype, *shape, 0, *bytes});
    rel_offsets.push_back(offset);
  }

  // Rounds the header's end up to the alignment. For example, position 1000 with alignment 32
  // gives 1024.
  const uint64_t data_start = (r.pos() + alignment - 1) / alignment * alignment;
  const uint64_t size = src.size();
  // This is only checked when tensors exist, since a header without tensors may end anywhere.
  if (!out.entries.empty() && data_start > size)
    return std::unexpected(bad("the data section starts past the end of the file"));
  for (size_t i = 0; i < out.entries.size(); ++i) {
    TensorEntry& e = out.entries[i];
    const uint64_t rel = rel_offsets[i];
    // After the check above, data_start <= size, and each subtraction happens only after the
    // earlier comparison, so none can wrap below zero.
    if (rel > size - data_start || e.size_bytes > size - data_start - rel)
      return std::unexpected(bad(fmt::format("tensor \"{}\" ({} bytes at data offset {}) runs past the end of the file",
                                             e.name, e.size_bytes, rel)));
    e.offset = data_start + rel;
  }
  // Tensor data must not overlap.
  std::vector<const TensorEntry*> by_offset;
  // Zero-byte tensors are left out because they occupy no bytes. After sorting by offset, checking
  // each neighbouring pair is enough. For example, a 64-byte tensor at 0 and another at 32
  // overlap.
  for (const auto& e : out.entries)
    if (e.size_bytes > 0) by_offset.push_back(&e);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const TensorEntry* a, const TensorEntry* b) { return a->offset < b->offset; });
  for (size_t i = 1; i < by_offset.size(); ++i)
    if (by_offset[i - 1]->offset + by_offset[i - 1]->size_bytes > by_offset[i]->offset)
      return std::unexpected(bad(fmt::format("tensors \"{}\" and \"{}\" overlap", by_offset[i - 1]->name, by_offset[i]->name)));
  return out;
}

}  // namespace tensor::detail
