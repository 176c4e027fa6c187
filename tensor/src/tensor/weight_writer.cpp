/*
 * Serialises named tensors into safetensors or GGUF byte images and puts them on disk by renaming
 * a finished temporary file over the target. In each writer, add and add_raw check the tensor: the
 * format must hold its dtype, its name must be unique, and check_raw must confirm its byte count.
 * The writer then keeps the bytes in the order added. to_bytes builds the whole file in memory
 * from the items and metadata, and write passes that buffer to write_file. Metadata may be set in
 * any order before to_bytes runs.
 */
#include "tensor/weight_writer.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/abandoned.hpp"

namespace tensor {
namespace {

// Copies the tensor's values, as returned by to_vec, into raw host-order float bytes. The memcpy
// is skipped for an empty tensor, so it never gets the data pointer of an empty vector.
std::vector<std::byte> f32_bytes(const Tensor& t) {
  const auto v = t.to_vec();
  std::vector<std::byte> b(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Checks stored bytes against dtype and shape before an item is kept, so to_bytes can trust every
// item's size.
Result<void> check_raw(std::string_view name, DType dtype, const Shape& shape, size_t size) {
  // Block dtypes pack whole rows into blocks, so the last dimension must divide evenly. With
  // 32-element blocks, a row of 64 passes and a row of 48 fails. Rank 0 skips this test.
  if (shape.rank() > 0 && shape[shape.rank() - 1] % dtype_info(dtype).block_elems != 0)
    return fail(fmt::format("tensor '{}': rows of {} elements are not whole {} blocks", name,
                            shape[shape.rank() - 1], dtype_name(dtype)));
  // dtype_bytes yields no value when the element count is too large to size, and the message then
  // reports "too many".
  auto want = dtype_bytes(dtype, shape.elem_count());
  if (!want || *want != size)
    return fail(fmt::format("tensor '{}' of {} {} needs {} bytes, {} given", name, dtype_name(dtype),
                            shape.to_string(), want ? std::to_string(*want) : std::string("too many"), size));
  return {};
}

// Written beside the target and renamed over it once complete, so a failed
// write (a full disk) neither leaves a truncated model behind nor destroys the
// file that was there. The part file is claimed while it is written; the next
// write of the same target removes the part a killed writer left.
Result<void> write_file(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
  // A bare file name has no parent path, so the part file and the cleanup use the current
  // directory.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const base::NameForm form = base::NameForm::beside(path, "", ".part-", "");
  // Removes part files that an earlier, killed writer left for this same target before a new one
  // is claimed.
  base::remove_abandoned_files(dir, form);
  auto claim = base::ClaimedFile::create(dir, form, O_WRONLY, 0666);
  if (!claim)
    return std::unexpected(
        Error::io(IoError::from_errno(claim.error().value(), fmt::format("cannot create {}", path.string()))));
  // Every failure after the claim removes the part file, so an error leaves neither a partial part
  // file nor a changed target.
  auto io_error = [&](int err, std::string what) {
    claim->remove();
    return std::unexpected(Error::io(IoError::from_errno(err, std::move(what))));
  };
  // Written through a descriptor of its own, whose close reports a deferred
  // write error while the claim keeps the lock up to the rename.
  base::UniqueFd fd = claim->duplicate();
  // duplicate reports failure with a negative descriptor and leaves the reason in errno.
  if (fd.get() < 0) return io_error(errno, fmt::format("cannot write {}", path.string()));
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  for (size_t left = bytes.size(); left > 0;) {
    const ssize_t n = ::write(fd.get(), p, left);
    // A write interrupted by a signal before any byte went out is retried with the same pointer
    // and count.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in as the reason. A short positive
      // write just loops for the rest.
      const int err = n < 0 ? errno : EIO;
      return io_error(err, fmt::format("cannot write {}", path.string()));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close may report a write error the kernel deferred, so its result is checked before the rename
  // makes the file visible.
  if (fd.close() != 0) return io_error(errno, fmt::format("cannot write {}", path.string()));
  // rename replaces the target in one step, so readers see either the old file or the complete new
  // one.
  if (::rename(claim->path().c_str(), path.c_str()) != 0)
    return io_error(errno, fmt::format("cannot write {}", path.string()));
  return {};
}

// Appends the object's raw bytes in host byte order.
template <class T>
void put(std::vector<std::byte>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// Length-prefixed string: a u64 byte count followed by the bytes, with no terminator.
void put_string(std::vector<std::byte>& out, std::string_view s) {
  put<uint64_t>(out, s.size());
  const size_t at = out.size();
  out.resize(at + s.size());
  if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
}

// Writes one value in the width its type code selects, narrowing the stored 64-bit or double
// alternative by a cast. std::get throws if the variant holds an alternative other than the one
// the code expects.
void put_scalar(std::vector<std::byte>& out, const GgufValue& v) {
  switch (v.type) {
    case 0: put<uint8_t>(out, static_cast<uint8_t>(std::get<uint64_t>(v.value))); break;
    case 1: put<int8_t>(out, static_cast<int8_t>(std::get<int64_t>(v.value))); break;
    case 2: put<uint16_t>(out, static_cast<uint16_t>(std::get<uint64_t>(v.value))); break;
    case 3: put<int16_t>(out, static_cast<int16_t>(std::get<int64_t>(v.value))); break;
    case 4: put<uint32_t>(out, static_cast<uint32_t>(std::get<uint64_t>(v.value))); break;
    case 5: put<int32_t>(out, static_cast<int32_t>(std::get<int64_t>(v.value))); break;
    case 6: put<float>(out, static_cast<float>(std::get<double>(v.value))); break;
    case 7: put<uint8_t>(out, std::get<bool>(v.value) ? 1 : 0); break;
    case 8: put_string(out, std::get<std::string>(v.value)); break;
    case 10: put<uint64_t>(out, std::get<uint64_t>(v.value)); break;
    case 11: put<int64_t>(out, std::get<int64_t>(v.value)); break;
    case 12: put<double>(out, std::get<double>(v.value)); break;
    default: break;
  }
}

}  // namespace

// ---------------------------------------------------------------- safetensors

Result<void> SafetensorsWriter::add(std::string name, const Tensor& t) {
  // Every tensor added this way is stored as F32, whatever its source dtype.
  return add_raw(std::move(name), DType::F32, t.shape(), f32_bytes(t));
}

Result<void> SafetensorsWriter::add_raw(std::string name, DType dtype, const Shape& shape, std::vector<std::byte> bytes) {
  if (is_block_quantized(dtype)) return fail(fmt::format("tensor '{}': safetensors cannot store {}", name, dtype_name(dtype)));
  // __metadata__ is the header key that to_bytes reserves for the metadata map, so a tensor with
  // that name would collide with it.
  if (name == "__metadata__") return fail("a tensor cannot be named __metadata__");
  // The duplicate check is a linear scan, so adding n tensors costs O(n²) comparisons.
  for (const auto& it : items_)
    if (it.name == name) return fail(fmt::format("tensor '{}' is added twice", name));
  TENSOR_CHECK(check_raw(name, dtype, shape, bytes.size()));
  items_.push_back(Item{std::move(name), dtype, shape, std::move(bytes)});
  return {};
}

// A repeated key overwrites the old value. Keys come out in sorted order because the map is
// ordered.
void SafetensorsWriter::set_metadata(std::string key, std::string value) { metadata_[std::move(key)] = std::move(value); }

Result<std::vector<std::byte>> SafetensorsWriter::to_bytes() const {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata_.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata_) m[k] = v;
    header["__metadata__"] = std::move(m);
  }
  uint64_t pos = 0;
  for (const auto& it : items_) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["dtype"] = std::string(dtype_name(it.dtype));
    e["shape"] = std::vector<uint64_t>(it.shape.dims().begin(), it.shape.dims().end());
    // Offsets are relative to the start of the data buffer, not the file. For items of 12 and 8
    // bytes they are [0,12] and [12,20].
    e["data_offsets"] = {pos, pos + it.bytes.size()};
    pos += it.bytes.size();
    header[it.name] = std::move(e);
  }
  std::string text;
  try {
    // dump throws, for example, on strings that are not valid UTF-8, and that error is turned into
    // a Result failure.
    text = header.dump();
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot write the safetensors header: {}", e.what()));
  }
  // Pad with spaces so the byte buffer starts at a multiple of 8.
  while ((8 + text.size()) % 8 != 0) text += ' ';
  std::vector<std::byte> out;
  out.reserve(8 + text.size() + pos);
  // The recorded length includes the padding spaces.
  put<uint64_t>(out, text.size());
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  for (const auto& it : items_) out.insert(out.end(), it.bytes.begin(), it.bytes.end());
  return out;
}

Result<void> SafetensorsWriter::write(const std::filesystem::path& path) const {
  TENSOR_TRY(auto bytes, to_bytes());
  return write_file(path, bytes);
}

// ---------------------------------------------------------------- GGUF

GgufValue GgufWriter::string(std::string s) { return GgufValue{8, std::move(s), 0, 0}; }
// A u32 is widened into the uint64_t alternative, which put_scalar narrows again when writing.
GgufValue GgufWriter::u32(uint32_t v) { return GgufValue{4, uint64_t{v}, 0, 0}; }
GgufValue GgufWriter::u64(uint64_t v) { return GgufValue{10, v, 0, 0}; }
GgufValue GgufWriter::i64(int64_t v) { return GgufValue{11, v, 0, 0}; }
GgufValue GgufWriter::f32(float v) { return GgufValue{6, double{v}, 0, 0}; }
GgufValue GgufWriter::f64(double v) { return GgufValue{12, v, 0, 0}; }
GgufValue GgufWriter::boolean(bool v) { return GgufValue{7, v, 0, 0}; }
GgufValue GgufWriter::array(std::vector<GgufValue> items) {
  // An empty array has no element to take its type from, so it is given the same type code that
  // u32 uses.
  const uint32_t t = items.empty() ? 4 : items.front().type;
  const uint64_t n = items.size();
  return GgufValue{9, std::move(items), t, n};
}

Result<void> GgufWriter::set_alignment(uint32_t alignment) {
  // Zero is also rejected by has_single_bit. The explicit test keeps the intent readable.
  if (alignment == 0 || !std::has_single_bit(alignment)) return fail(fmt::format("alignment {} is not a power of two", alignment));
  alignment_ = alignment;
  return {};
}

void GgufWriter::add_metadata(std::string key, GgufValue value) { metadata_.emplace_back(std::move(key), std::move(value)); }

Result<void> GgufWriter::add(std::string name, const Tensor& t) {
  return add_raw(std::move(name), DType::F32, t.shape(), f32_bytes(t));
}

Result<void> GgufWriter::add_raw(std::string name, DType dtype, const Shape& shape, std::vector<std::byte> bytes) {
  // Only dtypes with a ggml_id can be stored, and that id is written into each tensor's
  // descriptor.
  if (!dtype_info(dtype).ggml_id) return fail(fmt::format("tensor '{}': GGUF cannot store {}", name, dtype_name(dtype)));
  if (shape.rank() == 0 || shape.rank() > 4)
    return fail(fmt::format("tensor '{}': GGUF stores 1 to 4 dimensions, not shape {}", name, shape.to_string()));
  for (const auto& it : items_)
    if (it.name == name) return fail(fmt::format("tensor '{}' is added twice", name));
  TENSOR_CHECK(check_raw(name, dtype, shape, bytes.size()));
  items_.push_back(Item{std::move(name), dtype, shape, std::move(bytes)});
  return {};
}

Result<std::vector<std::byte>> GgufWriter::to_bytes() const {
  std::vector<std::byte> out;
  // Works on a copy, so the stored metadata is never altered and repeated calls give the same
  // bytes.
  auto metadata = metadata_;
  bool has_alignment = false;
  for (auto& [k, v] : metadata)
    if (k == "general.alignment") {
      // Any user-set general.alignment value is replaced, so the header always states the
      // alignment actually used for padding.
      v = u32(alignment_);
      has_alignment = true;
    }
  // At the default of 32 no key is added. Readers are expected to assume that default.
  if (!has_alignment && alignment_ != 32) metadata.emplace_back("general.alignment", u32(alignment_));
  // Writes the fixed magic and version words, then the tensor and metadata counts.
  put<uint32_t>(out, 0x46554747);
  put<uint32_t>(out, 3);
  put<uint64_t>(out, items_.size());
  put<uint64_t>(out, metadata.size());
  for (const auto& [k, v] : metadata) {
    put_string(out, k);
    put<uint32_t>(out, v.type);
    if (v.type == 9) {
      const auto& items = std::get<std::vector<GgufValue>>(v.value);
      put<uint32_t>(out, v.array_type);
      put<uint64_t>(out, items.size());
      for (const auto& item : items) {
        // Element types are checked only here, so a mixed array fails at to_bytes, not when it is
        // built.
        if (item.type != v.array_type) return fail(fmt::format("metadata \"{}\": array elements differ in type", k));
        put_scalar(out, item);
      }
    } else {
      put_scalar(out, v);
    }
  }
  uint64_t offset = 0;
  std::vector<uint64_t> offsets;
  for (const auto& it : items_) {
    put_string(out, it.name);
    // Dimensions fastest-varying first; trailing (outer) sizes of 1 are dropped.
    std::vector<uint64_t> dims(it.shape.dims().rbegin(), it.shape.dims().rend());
    while (dims.size() > 1 && dims.back() == 1) dims.pop_back();
    put<uint32_t>(out, static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) put<uint64_t>(out, d);
    put<uint32_t>(out, *dtype_info(it.dtype).ggml_id);
    put<uint64_t>(out, offset);
    offsets.push_back(offset);
    // Each tensor's slot is rounded up to the alignment. With alignment 32, a 40-byte tensor takes
    // 64, so the next offset is 64.
    offset += (it.bytes.size() + alignment_ - 1) / alignment_ * alignment_;
  }
  // The data section must start on an alignment boundary, because the offsets above are relative
  // to it.
  out.resize((out.size() + alignment_ - 1) / alignment_ * alignment_, std::byte{0});
  for (const auto& it : items_) {
    out.insert(out.end(), it.bytes.begin(), it.bytes.end());
    // The padding after each tensor matches the rounded slot sizes used for the offsets.
    out.resize((out.size() + alignment_ - 1) / alignment_ * alignment_, std::byte{0});
  }
  return out;
}

Result<void> GgufWriter::write(const std::filesystem::path& path) const {
  TENSOR_TRY(auto bytes, to_bytes());
  return write_file(path, bytes);
}

}  // namespace tensor
