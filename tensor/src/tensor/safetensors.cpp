// safetensors reader: an 8-byte little-endian length, a JSON object of tensor
// records, then the data area. The JSON is read with a streaming handler that
// accepts exactly the format's structure, so a hostile header cannot build
// deep or large documents. The weight store's texts for the reader's faults
// are at the end.
#include "tensor/safetensors.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "tensor/detail/weight_file.hpp"

namespace tensor {
namespace {

// The format's element types with their sizes in bits.
struct FormatType {
  // The format's name for the element type; parse_header and safetensors_dtype_bits compare header
  // strings against it exactly, so case matters.
  std::string_view name;
  // Bits per element, which can be below 8: a tensor of a 4- or 6-bit type passes only when its
  // element count makes the total a multiple of 8.
  unsigned bits;
};
constexpr FormatType kFormatTypes[] = {
    {"BOOL", 8},     {"F4", 4},       {"F6_E2M3", 6}, {"F6_E3M2", 6}, {"U8", 8},    {"I8", 8},     {"F8_E5M2", 8},
    {"F8_E4M3", 8},  {"F8_E8M0", 8},  {"I16", 16},    {"U16", 16},    {"F16", 16},  {"BF16", 16},  {"I32", 32},
    {"U32", 32},     {"F32", 32},     {"C64", 64},    {"F64", 64},    {"I64", 64},  {"U64", 64},
};

// The first malformed sequence, described as a UTF-8 decoder does; none
// when the text is valid.
std::optional<std::string> utf8_fault(std::string_view s) {
  // Scans byte by byte: ASCII bytes are skipped singly, and any other byte starts a sequence whose
  // length comes from base::utf8::valid_length.
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (const std::size_t len = base::utf8::valid_length(s, pos)) {
      pos += len;
      continue;
    }
    // A zero length means the sequence at pos is malformed; `after` is moved past the bytes
    // base::utf8::next consumes, which measures the reported sequence.
    std::size_t after = pos;
    base::utf8::next(s, after);
    const auto lead = static_cast<unsigned char>(s[pos]);
    // A sequence is reported as incomplete, not invalid, only when its skipped bytes reach the end
    // of the text and it starts with a lead byte in 0xC2..0xF4.
    if (after == s.size() && lead >= 0xC2 && lead <= 0xF4)
      return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", after - pos, pos);
  }
  return std::nullopt;
}

// The number of elements of a shape; none when a product of its dimensions,
// none of them zero, does not fit 64 bits. A zero dimension makes the tensor
// empty wherever it stands: [2^40, 2^40, 0] holds no elements as [0, 2^40, 2^40] does.
std::optional<uint64_t> element_count(std::span<const uint64_t> shape) {
  // The scan runs before any multiplication. Otherwise [2^40, 2^40, 0] would overflow at the
  // second dimension and report no count before the 0 is seen.
  if (std::ranges::find(shape, uint64_t{0}) != shape.end()) return 0;
  uint64_t count = 1;
  for (uint64_t d : shape)
    if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
  return count;
}

// One tensor as the handler collects it: name is set from its key, and each optional stays empty
// until that member is seen, so end_object can tell which member is missing.
struct Record {
  std::string name;
  std::optional<std::string> dtype;
  std::optional<std::vector<uint64_t>> shape;
  std::optional<std::vector<uint64_t>> offsets;
};

// Accepts: { name: { "dtype": str, "shape": [uint...], "data_offsets": [uint, uint] }, ...,
//            "__metadata__": { str: str, ... } }
// A violation leaves its description in `error`.
class Handler {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Tensor entries in header order; back() is always the tensor whose object is open, because a
  // record is pushed as soon as its key is read.
  std::vector<Record> records;
  std::map<std::string, std::string> metadata;
  // Only the first failure is kept (see fail), so the earliest violation is the one reported.
  std::optional<std::string> error;
  // Set only by end_object of a tensor object, to "dtype", "shape" or "data_offsets"; parse_header
  // reads it to report MissingField.
  std::string missing_field;  // with `error`, when a tensor lacks a member

  bool null() { return reject("a null value"); }
  bool boolean(bool) { return reject("a boolean value"); }
  // Negative integers are refused here; non-negative ones go through the same array check as
  // unsigned numbers.
  bool number_integer(number_integer_t v) {
    if (v < 0) return reject(fmt::format("the negative number {}", v));
    return number(static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) { return number(v); }
  // Every float is refused, and the message shows the number's text as written in the header.
  bool number_float(number_float_t, const string_t& s) { return reject(fmt::format("the number {}", s)); }
  bool binary(binary_t&) { return reject("binary data"); }

  // Strings are accepted in exactly two places, a metadata value and a dtype value; a string as
  // shape, as data_offsets or as an array element fails here.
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

  // Only two object openings are allowed: the whole header, and the value of a top-level entry.
  // Any nested object is rejected, so nesting depth stays at two.
  bool start_object(std::size_t) {
    switch (state_) {
      case State::Start: state_ = State::Top; return true;
      case State::TopValue:
        state_ = in_metadata_entry_ ? State::Meta : State::Record;
        // keys_ is cleared per inner object, so duplicate keys are caught within one tensor or
        // within the metadata, not across them.
        keys_.clear();
        return true;
      default: return reject("an object");
    }
  }

  bool key(string_t& k) {
    switch (state_) {
      case State::Top: {
        // A repeated top-level name fails, whether it is a tensor name or a second "__metadata__".
        if (!top_keys_.insert(k).second) return fail(fmt::format("duplicate entry \"{}\"", k));
        // This flag stays set until the next top-level key, and start_object uses it to choose
        // between Meta and Record.
        in_metadata_entry_ = k == "__metadata__";
        if (!in_metadata_entry_) records.push_back(Record{k, {}, {}, {}});
        state_ = State::TopValue;
        return true;
      }
      case State::Record: {
        if (!keys_.insert(k).second)
          return fail(fmt::format("duplicate member \"{}\" in tensor \"{}\"", k, records.back().name));
        if (k == "dtype") field_ = Field::Dtype;
        else if (k == "shape") field_ = Field::Shape;
        else if (k == "data_offsets") field_ = Field::Offsets;
        else return fail(fmt::format("unknown member \"{}\" in tensor \"{}\"", k, records.back().name));
        state_ = State::RecordValue;
        return true;
      }
      case State::Meta: {
        if (!keys_.insert(k).second) return fail(fmt::format("duplicate metadata key \"{}\"", k));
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
        if (!r.dtype || !r.shape || !r.offsets) {
          // Members are checked in a fixed order. An object with only "shape" reports "dtype"; one
          // with dtype and shape reports "data_offsets".
          if (!error) missing_field = !r.dtype ? "dtype" : !r.shape ? "shape" : "data_offsets";
          return fail(fmt::format("tensor \"{}\" lacks \"{}\"", r.name, missing_field));
        }
        state_ = State::Top;
        return true;
      }
      case State::Meta: state_ = State::Top; return true;
      default: return reject("the end of an object");
    }
  }

  // Arrays are accepted only as the value of shape or data_offsets. Because state_ is Array inside
  // one, a nested array is refused.
  bool start_array(std::size_t) {
    if (state_ == State::RecordValue && (field_ == Field::Shape || field_ == Field::Offsets)) {
      state_ = State::Array;
      array_.clear();
      return true;
    }
    return reject("an array");
  }

  // An empty array is kept as it is: for shape it means a scalar, and for data_offsets it is
  // refused later in parse_header because it does not hold two entries.
  bool end_array() {
    if (state_ != State::Array) return reject("the end of an array");
    Record& r = records.back();
    if (field_ == Field::Shape) r.shape = array_;
    else r.offsets = array_;
    state_ = State::Record;
    return true;
  }

  // Reports the parser's byte position and exception text; returning false stops parsing.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    return fail(fmt::format("the header is not valid JSON at byte {}: {}", position, e.what()));
  }

  // True only after the outer object has closed, which is how parse_header detects a header that
  // stops early.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Start, Top, TopValue, Record, RecordValue, Array, Meta, MetaValue, Done };
  enum class Field { Dtype, Shape, Offsets };

  // Numbers are allowed only inside arrays. A 65th entry fails, so no array held in the handler
  // grows past 64 values.
  bool number(uint64_t v) {
    if (state_ != State::Array) return reject(fmt::format("the number {}", v));
    if (array_.size() >= 64) return fail(fmt::format("tensor \"{}\" has an absurd array", records.back().name));
    array_.push_back(v);
    return true;
  }
  // Picks where the fault lies. Inside metadata the text becomes "in __metadata__":
  // {"__metadata__": {"a": 1}} gives "unexpected the number 1 in __metadata__".
  bool reject(std::string what) {
    std::string where = records.empty() || state_ == State::Top || state_ == State::Start
                            ? std::string("in the header")
                            : fmt::format("in tensor \"{}\"", records.back().name);
    if (in_metadata_entry_ && (state_ == State::Meta || state_ == State::MetaValue)) where = "in __metadata__";
    return fail(fmt::format("unexpected {} {}", what, where));
  }
  // Keeps the first message and ignores later ones, and always returns false so the caller can
  // return it directly.
  bool fail(std::string e) {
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

// JSON's name for the type of a valid document, from its first character.
std::string_view json_type_name(std::string_view text) {
  // Called only on text that nlohmann::json::accept has passed. The first non-whitespace character
  // then decides the type, and anything else (a digit or '-') is a number.
  const auto at = text.find_first_not_of(" \t\n\r");
  switch (at == std::string_view::npos ? '\0' : text[at]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// What makes a header no header of the format: the reader's own description,
// and the details a caller may word itself.
struct JsonFailure {
  std::string description;
  SafetensorsJsonFault fault = SafetensorsJsonFault::Other;
  std::string found, tensor, field;
};

// The header's tensors in file order.
std::expected<SafetensorsHeader, JsonFailure> parse_header(std::string_view text) {
  // The header must start with '{' itself, with no leading whitespace. " {}" is valid JSON but
  // still fails here, and it keeps the Other fault because its type is "object".
  if (text.empty() || text[0] != '{') {
    JsonFailure f{.description = "the header does not start with '{'"};
    // The streaming parser keeps no document, so the check stays flat for any input.
    if (nlohmann::json::accept(text) && json_type_name(text) != "object") {
      f.fault = SafetensorsJsonFault::NotAnObject;
      f.found = json_type_name(text);
    }
    return std::unexpected(std::move(f));
  }
  Handler h;
  bool ok = false;
  try {
    // The strict flag makes trailing text after the object a parse error rather than leaving it
    // ignored.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &h, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // An exception that escapes the parser becomes the error only when the handler has not already
    // recorded one.
    if (!h.error) h.error = fmt::format("the header cannot be read: {}", e.what());
  }
  if (h.error) {
    JsonFailure f{.description = std::move(*h.error)};
    // records.back() is the tensor at fault, because a missing member is found when that tensor's
    // object closes, and the handler stops there.
    if (!h.missing_field.empty()) {
      f.fault = SafetensorsJsonFault::MissingField;
      f.tensor = h.records.back().name;
      f.field = h.missing_field;
    }
    return std::unexpected(std::move(f));
  }
  // Covers a parse that fails or stops without the handler having recorded any message.
  if (!ok || !h.done()) return std::unexpected(JsonFailure{.description = "the header is not one JSON object"});

  SafetensorsHeader out;
  out.metadata = std::move(h.metadata);
  out.tensors.reserve(h.records.size());
  // Every record here has dtype, shape and data_offsets, because end_object fails otherwise, and
  // the dereferences below rely on that.
  for (Record& r : h.records) {
    if (!safetensors_dtype_bits(*r.dtype))
      return std::unexpected(
          JsonFailure{.description = fmt::format("tensor \"{}\" has the unknown dtype \"{}\"", r.name, *r.dtype)});
    // For example, "data_offsets": [0] gives "has 1 data offsets, not 2".
    if (r.offsets->size() != 2)
      return std::unexpected(JsonFailure{
          .description = fmt::format("tensor \"{}\" has {} data offsets, not 2", r.name, r.offsets->size())});
    out.tensors.push_back(
        SafetensorsTensor{std::move(r.name), std::move(*r.dtype), std::move(*r.shape), (*r.offsets)[0], (*r.offsets)[1]});
  }
  return out;
}

}  // namespace

// A linear search of kFormatTypes; read_safetensors relies on it succeeding for every dtype that
// parse_header let through.
std::optional<unsigned> safetensors_dtype_bits(std::string_view name) noexcept {
  for (const FormatType& t : kFormatTypes)
    if (t.name == name) return t.bits;
  return std::nullopt;
}

std::expected<SafetensorsHeader, SafetensorsError> read_safetensors(std::span<const std::byte> file) {
  // file_size is filled in now so that every failure reports it; fault is overwritten by `failed`.
  SafetensorsError error{.fault = SafetensorsFault::HeaderTooSmall, .file_size = file.size()};
  auto failed = [&](SafetensorsFault fault) {
    error.fault = fault;
    return std::unexpected(std::move(error));
  };
  if (file.size() < 8) return failed(SafetensorsFault::HeaderTooSmall);
  uint64_t n = 0;
  // Little-endian: byte 7 is shifted in first and ends up as the most significant byte. The bytes
  // 10 00 00 00 00 00 00 00 give n = 16.
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<uint64_t>(file[static_cast<std::size_t>(i)]);
  error.header_size = n;
  // The size limit is checked before the file-length check, so an oversized length reports
  // HeaderTooLarge even when the file is short.
  if (n > kSafetensorsHeaderMax) return failed(SafetensorsFault::HeaderTooLarge);
  // file.size() - 8 cannot underflow after the check at 345, and comparing this way avoids
  // computing 8 + n.
  if (n > file.size() - 8) return failed(SafetensorsFault::HeaderPastEnd);
  const std::string_view text(reinterpret_cast<const char*>(file.data()) + 8, static_cast<std::size_t>(n));
  if (auto fault = utf8_fault(text)) {
    error.description = std::move(*fault);
    return failed(SafetensorsFault::InvalidUtf8);
  }
  auto header = parse_header(text);
  if (!header) {
    JsonFailure& f = header.error();
    error.description = std::move(f.description);
    error.json_fault = f.fault;
    error.json_found = std::move(f.found);
    error.json_tensor = std::move(f.tensor);
    error.json_field = std::move(f.field);
    return failed(SafetensorsFault::InvalidJson);
  }
  // Cannot overflow, because n is at most kSafetensorsHeaderMax.
  header->data_start = 8 + n;

  // By offset, the tensors must tile the data area: no gaps, no overlaps.
  const auto& tensors = header->tensors;
  std::vector<std::size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted by (begin, end). Because the sort is stable, tensors with equal offset
  // pairs keep their file order, so the first one named in the file is checked first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(tensors[a].begin, tensors[a].end) < std::pair(tensors[b].begin, tensors[b].end);
  });
  uint64_t at = 0;
  for (std::size_t i : order) {
    const SafetensorsTensor& t = tensors[i];
    auto fault_here = [&](SafetensorsFault fault) {
      error.tensor = t;
      return failed(fault);
    };
    // With [0, 16] and then [20, 24], the second fails with expected_begin 16 (a gap). With [0,
    // 16] and then [8, 24], 8 != 16 also fails (an overlap).
    if (t.begin != at || t.end < t.begin) {
      error.expected_begin = at;
      return fault_here(SafetensorsFault::InvalidOffset);
    }
    const std::optional<uint64_t> count = element_count(t.shape);
    uint64_t bits = 0;
    // The dereference holds because parse_header refused unknown dtypes.
    if (!count || __builtin_mul_overflow(*count, uint64_t{*safetensors_dtype_bits(t.dtype)}, &bits))
      return fault_here(SafetensorsFault::SizeOverflow);
    // An F4 tensor of shape [3] has 12 bits, so it fails here.
    if (bits % 8 != 0) return fault_here(SafetensorsFault::SubByteSize);
    // An F32 tensor of shape [2, 3] has 6 × 32 = 192 bits, so its offsets must span exactly 24
    // bytes.
    if (t.end - t.begin != bits / 8) return fault_here(SafetensorsFault::SizeMismatch);
    at = t.end;
  }
  // The tensors must end exactly at the end of the file. With no tensors, at stays 0, so the data
  // area must be empty.
  if (at != file.size() - header->data_start) {
    if (!order.empty()) error.tensor = tensors[order.back()];
    return failed(SafetensorsFault::NotCovered);
  }
  return std::move(*header);
}

namespace detail {
namespace {

// Adds the shared prefix to every message this file gives the weight store.
Error bad(std::string text) { return Error::msg("invalid safetensors file: " + std::move(text)); }

// The weight store's wording of a reader fault.
std::string store_text(const SafetensorsError& e) {
  // Every fault from InvalidOffset on names its tensor, except NotCovered of an empty header.
  const SafetensorsTensor* t = e.tensor ? &*e.tensor : nullptr;
  // Called only for faults that carry a tensor, so t is never null when it runs.
  auto described = [&] {
    return fmt::format("tensor \"{}\" of {} [{}]", t->name, t->dtype, fmt::join(t->shape, ", "));
  };
  switch (e.fault) {
    case SafetensorsFault::HeaderTooSmall:
      return fmt::format("the file has {} bytes, fewer than the 8-byte header length", e.file_size);
    case SafetensorsFault::HeaderTooLarge:
      return fmt::format("header length {} exceeds the limit of {} bytes", e.header_size, kSafetensorsHeaderMax);
    case SafetensorsFault::HeaderPastEnd:
      return fmt::format("header length {} runs past the end of the file ({} bytes)", e.header_size, e.file_size);
    case SafetensorsFault::InvalidUtf8: return fmt::format("the header is not valid UTF-8: {}", e.description);
    case SafetensorsFault::InvalidJson: return e.description;
    case SafetensorsFault::InvalidOffset:
      if (t->end < t->begin)
        return fmt::format("tensor \"{}\" has data offsets [{}, {}] out of order", t->name, t->begin, t->end);
      // begin differs from expected_begin in this case. A smaller begin means an overlap; a larger
      // one is a gap, e.g. expected 16 and begin 20 gives "a gap of 4 bytes".
      if (t->begin < e.expected_begin) return fmt::format("tensor \"{}\" overlaps the tensor before it", t->name);
      return fmt::format("a gap of {} bytes lies before tensor \"{}\"", t->begin - e.expected_begin, t->name);
    case SafetensorsFault::SizeOverflow:
      // When Shape::from refuses the dimensions, its own wording names the fault; otherwise the
      // byte-count wording is used.
      if (auto shape = Shape::from(t->shape); !shape)
        return fmt::format("tensor \"{}\": {}", t->name, shape.error().to_string());
      return fmt::format("{} needs too many bytes but its data offsets span {}", described(), t->end - t->begin);
    case SafetensorsFault::SubByteSize: return fmt::format("{} does not fill a whole number of bytes", described());
    case SafetensorsFault::SizeMismatch: {
      const uint64_t count = *element_count(t->shape);  // checked by the reader
      // The reader has already checked that count times bits does not overflow, so this product
      // matches the one it compared.
      return fmt::format("{} needs {} bytes but its data offsets span {}", described(),
                         count * *safetensors_dtype_bits(t->dtype) / 8, t->end - t->begin);
    }
    case SafetensorsFault::NotCovered: {
      // The size of the data area. It cannot underflow, since HeaderPastEnd was ruled out before
      // this fault can occur.
      const uint64_t buffer = e.file_size - 8 - e.header_size;
      if (t && t->end > buffer)
        return fmt::format("tensor \"{}\" ends at {}, past the {}-byte data buffer", t->name, t->end, buffer);
      // With a 100-byte data area and a last tensor ending at 96, this reports 4 uncovered bytes.
      // With no tensors, the whole area is counted.
      return fmt::format("{} bytes after the last tensor are not covered", buffer - (t ? t->end : 0));
    }
  }
  // Reached only for a fault value outside the enumerators listed above.
  return "unknown fault";
}

}  // namespace

Result<ParsedFile> parse_safetensors(const ByteSource& src) {
  // The reader takes the whole file; a source read on demand is read here once.
  std::vector<std::byte> copy;
  // A source that exposes its bytes is viewed in place; when the source has no data pointer, the
  // span starts empty.
  std::span<const std::byte> file(src.data(), src.data() ? static_cast<std::size_t>(src.size()) : 0);
  // A source with no pointer but a nonzero size is read whole into `copy`, and a failed read
  // returns its error. A zero size leaves the span empty, which the reader reports as
  // HeaderTooSmall.
  if (!src.data() && src.size() > 0) {
    copy.resize(static_cast<std::size_t>(src.size()));
    TENSOR_CHECK(src.read_at(0, copy));
    file = copy;
  }
  auto header = read_safetensors(file);
  if (!header) return std::unexpected(bad(store_text(header.error())));

  // Types and shapes the tensor library can hold.
  ParsedFile out;
  out.metadata = std::move(header->metadata);
  out.entries.reserve(header->tensors.size());
  for (SafetensorsTensor& t : header->tensors) {
    // A format type that dtype_from_safetensors does not map fails here, even though the reader
    // accepted it.
    auto dtype = dtype_from_safetensors(t.dtype);
    if (!dtype) return std::unexpected(bad(fmt::format("tensor \"{}\" has the unknown dtype \"{}\"", t.name, t.dtype)));
    auto shape = Shape::from(t.shape);
    if (!shape) return std::unexpected(bad(fmt::format("tensor \"{}\": {}", t.name, shape.error().to_string())));
    // The stored offset is absolute in the file (data_start + begin), and the length is the
    // tensor's byte span.
    out.entries.push_back(
        TensorEntry{std::move(t.name), *dtype, *shape, header->data_start + t.begin, t.end - t.begin});
  }
  return out;
}

}  // namespace detail
}  // namespace tensor
