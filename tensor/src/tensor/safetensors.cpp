// safetensors header parser: an 8-byte little-endian length, a JSON object of
// tensor records, then the byte buffer. The JSON is read with a streaming
// handler that accepts exactly the format's structure, so a hostile header
// cannot build deep or large documents.
#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tensor/detail/weight_file.hpp"

namespace tensor::detail {
namespace {

Error bad(std::string text) { return Error::msg("invalid safetensors file: " + std::move(text)); }

struct Record {
  std::string name;
  std::optional<std::string> dtype;
  std::optional<std::vector<uint64_t>> shape;
  std::optional<std::vector<uint64_t>> offsets;
};

// Accepts: { name: { "dtype": str, "shape": [uint...], "data_offsets": [uint, uint] }, ...,
//            "__metadata__": { str: str, ... } }
class Handler {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  std::vector<Record> records;
  std::map<std::string, std::string> metadata;
  std::optional<Error> error;

  bool null() { return reject("a null value"); }
  bool boolean(bool) { return reject("a boolean value"); }
  bool number_integer(number_integer_t v) {
    if (v < 0) return reject(fmt::format("the negative number {}", v));
    return number(static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) { return number(v); }
  bool number_float(number_float_t, const string_t& s) { return reject(fmt::format("the number {}", s)); }
  bool binary(binary_t&) { return reject("binary data"); }

  bool string(string_t& s) {
    if (state_ == State::MetaValue) {
      metadata[meta_key_] = s;
      state_ = State::Meta;
      return true;
    }
    if (state_ == State::RecordValue && field_ == Field::Dtype) {
      records.back().dtype = s;
      state_ = State::Record;
      return true;
    }
    return reject(fmt::format("the string \"{}\"", s));
  }

  bool start_object(std::size_t) {
    switch (state_) {
      case State::Start: state_ = State::Top; return true;
      case State::TopValue:
        state_ = in_metadata_entry_ ? State::Meta : State::Record;
        keys_.clear();
        return true;
      default: return reject("an object");
    }
  }

  bool key(string_t& k) {
    switch (state_) {
      case State::Top: {
        if (!top_keys_.insert(k).second) return fail(bad(fmt::format("duplicate entry \"{}\"", k)));
        in_metadata_entry_ = k == "__metadata__";
        if (!in_metadata_entry_) records.push_back(Record{k, {}, {}, {}});
        state_ = State::TopValue;
        return true;
      }
      case State::Record: {
        if (!keys_.insert(k).second)
          return fail(bad(fmt::format("duplicate member \"{}\" in tensor \"{}\"", k, records.back().name)));
        if (k == "dtype") field_ = Field::Dtype;
        else if (k == "shape") field_ = Field::Shape;
        else if (k == "data_offsets") field_ = Field::Offsets;
        else return fail(bad(fmt::format("unknown member \"{}\" in tensor \"{}\"", k, records.back().name)));
        state_ = State::RecordValue;
        return true;
      }
      case State::Meta: {
        if (!keys_.insert(k).second) return fail(bad(fmt::format("duplicate metadata key \"{}\"", k)));
        meta_key_ = k;
        state_ = State::MetaValue;
        return true;
      }
      default: return reject("a key");
    }
  }

  bool end_object() {
    switch (state_) {
      case State::Top: state_ = State::Done; return true;
      case State::Record: {
        const Record& r = records.back();
        if (!r.dtype || !r.shape || !r.offsets)
          return fail(bad(fmt::format("tensor \"{}\" lacks {}", r.name,
                                      !r.dtype ? "\"dtype\"" : !r.shape ? "\"shape\"" : "\"data_offsets\"")));
        state_ = State::Top;
        return true;
      }
      case State::Meta: state_ = State::Top; return true;
      default: return reject("the end of an object");
    }
  }

  bool start_array(std::size_t) {
    if (state_ == State::RecordValue && (field_ == Field::Shape || field_ == Field::Offsets)) {
      state_ = State::Array;
      array_.clear();
      return true;
    }
    return reject("an array");
  }

  bool end_array() {
    if (state_ != State::Array) return reject("the end of an array");
    Record& r = records.back();
    if (field_ == Field::Shape) r.shape = array_;
    else r.offsets = array_;
    state_ = State::Record;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    if (!error) error = bad(fmt::format("the header is not valid JSON at byte {}: {}", position, e.what()));
    return false;
  }

  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Start, Top, TopValue, Record, RecordValue, Array, Meta, MetaValue, Done };
  enum class Field { Dtype, Shape, Offsets };

  bool number(uint64_t v) {
    if (state_ != State::Array) return reject(fmt::format("the number {}", v));
    if (array_.size() >= 64) return fail(bad(fmt::format("tensor \"{}\" has an absurd array", records.back().name)));
    array_.push_back(v);
    return true;
  }
  bool reject(std::string what) {
    std::string where = records.empty() || state_ == State::Top || state_ == State::Start
                            ? std::string("in the header")
                            : fmt::format("in tensor \"{}\"", records.back().name);
    if (in_metadata_entry_ && (state_ == State::Meta || state_ == State::MetaValue)) where = "in __metadata__";
    return fail(bad(fmt::format("unexpected {} {}", what, where)));
  }
  bool fail(Error e) {
    if (!error) error = std::move(e);
    return false;
  }

  State state_ = State::Start;
  Field field_ = Field::Dtype;
  bool in_metadata_entry_ = false;
  std::set<std::string> top_keys_;
  std::set<std::string> keys_;
  std::string meta_key_;
  std::vector<uint64_t> array_;
};

}  // namespace

Result<ParsedFile> parse_safetensors(const ByteSource& src) {
  const uint64_t size = src.size();
  if (size < 8) return std::unexpected(bad(fmt::format("the file has {} bytes, fewer than the 8-byte header length", size)));
  std::byte len_bytes[8];
  TENSOR_CHECK(src.read_at(0, len_bytes));
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint64_t>(len_bytes[i]);
  if (n > kMaxSafetensorsHeader)
    return std::unexpected(bad(fmt::format("header length {} exceeds the limit of {} bytes", n, kMaxSafetensorsHeader)));
  if (n > size - 8)
    return std::unexpected(bad(fmt::format("header length {} runs past the end of the file ({} bytes)", n, size)));
  std::string header(static_cast<size_t>(n), '\0');
  TENSOR_CHECK(src.read_at(8, std::as_writable_bytes(std::span(header.data(), header.size()))));
  if (header.empty() || header[0] != '{') return std::unexpected(bad("the header does not start with '{'"));

  Handler h;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(header, &h, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (!h.error) h.error = bad(fmt::format("the header cannot be read: {}", e.what()));
  }
  if (h.error) return std::unexpected(*h.error);
  if (!ok || !h.done()) return std::unexpected(bad("the header is not one JSON object"));

  const uint64_t buffer = size - 8 - n;
  const uint64_t data_start = 8 + n;
  ParsedFile out;
  out.metadata = std::move(h.metadata);
  out.entries.reserve(h.records.size());
  for (Record& r : h.records) {
    auto dtype = dtype_from_safetensors(*r.dtype);
    if (!dtype) return std::unexpected(bad(fmt::format("tensor \"{}\" has the unknown dtype \"{}\"", r.name, *r.dtype)));
    auto shape = Shape::from(std::span<const size_t>(r.shape->data(), r.shape->size()));
    if (!shape)
      return std::unexpected(bad(fmt::format("tensor \"{}\": {}", r.name, shape.error().to_string())));
    if (r.offsets->size() != 2)
      return std::unexpected(bad(fmt::format("tensor \"{}\" has {} data offsets, not 2", r.name, r.offsets->size())));
    const uint64_t begin = (*r.offsets)[0], end = (*r.offsets)[1];
    if (begin > end)
      return std::unexpected(bad(fmt::format("tensor \"{}\" has data offsets [{}, {}] out of order", r.name, begin, end)));
    if (end > buffer)
      return std::unexpected(
          bad(fmt::format("tensor \"{}\" ends at {}, past the {}-byte data buffer", r.name, end, buffer)));
    auto bytes = dtype_bytes(*dtype, shape->elem_count());
    if (!bytes || *bytes != end - begin)
      return std::unexpected(bad(fmt::format("tensor \"{}\" of {} {} needs {} bytes but its data offsets span {}", r.name,
                                             dtype_name(*dtype), shape->to_string(),
                                             bytes ? std::to_string(*bytes) : std::string("too many"), end - begin)));
    out.entries.push_back(TensorEntry{std::move(r.name), *dtype, *shape, data_start + begin, end - begin});
  }
  // The tensors must tile the buffer: no gaps, no overlaps, nothing left over.
  std::vector<const TensorEntry*> by_offset;
  for (const auto& e : out.entries) by_offset.push_back(&e);
  std::stable_sort(by_offset.begin(), by_offset.end(), [](const TensorEntry* a, const TensorEntry* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->size_bytes < b->size_bytes;
  });
  uint64_t pos = data_start;
  for (const TensorEntry* e : by_offset) {
    if (e->offset < pos)
      return std::unexpected(bad(fmt::format("tensor \"{}\" overlaps the tensor before it", e->name)));
    if (e->offset > pos)
      return std::unexpected(bad(fmt::format("a gap of {} bytes lies before tensor \"{}\"", e->offset - pos, e->name)));
    pos = e->offset + e->size_bytes;
  }
  if (pos != size)
    return std::unexpected(bad(fmt::format("{} bytes after the last tensor are not covered", size - pos)));
  return out;
}

}  // namespace tensor::detail
