// Reading model packages and compiled folders: the manifest, the model
// message, constants (immediate or in a weight file) and the description.
// Everything read from a file is hostile: sizes, offsets and counts are checked
// before use and every failure names the file, the value or the operation.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "coreml/compile.hpp"
#include "coreml/detail/reader.hpp"
#include "coreml/model.pb.h"
#include "tensor/half.hpp"

namespace coreml::detail {
namespace fs = std::filesystem;
namespace spec = CoreML::Specification;
namespace mil = CoreML::Specification::MILSpec;

namespace {

// Every weight record in weight.bin must begin with this 4-byte value; blob() rejects a record
// whose first word differs before reading any of its other fields.
constexpr uint32_t kBlobSentinel = 0xDEADBEEF;
// Upper bound on a model message file (1 GiB); parse_model also relies on it to keep the size
// within an int for ParseFromArray.
constexpr size_t kMaxModelFileBytes = size_t{1} << 30;
// Limit for Manifest.json (1 MiB), passed to read_text so an oversized manifest is rejected before
// it is copied into a string.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;
// Cap on the element count of any shape (2^34). Products such as n * 4 for byte sizes then stay
// far below the range of a 64-bit size_t.
constexpr size_t kMaxElements = size_t{1} << 34;

// Shorthand for failing with Error::InvalidModel and the given message.
std::unexpected<Error> invalid(std::string what) { return fail(Error::InvalidModel, std::move(what)); }

// Accepts a letter or underscore first, then letters, digits, underscores or '@'. Example: "x@1"
// and "_a" pass, "1x", "@a" and "" fail.
bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9') || c == '@'; });
}

// memcpy places no alignment requirement on p, so it may point anywhere in a mapped file; the
// caller must make sure 4 bytes are readable.
uint32_t le32(const std::byte* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Same as le32 for 8 bytes; the caller must make sure 8 bytes are readable.
uint64_t le64(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Multiplies the dimensions, failing on size_t overflow or on exceeding kMaxElements. An empty
// shape gives 1, a zero dimension gives 0, and {2, 3, 4} gives 24.
Result<size_t> element_count(const std::vector<size_t>& shape, std::string_view what) {
  size_t n = 1;
  for (const size_t d : shape)
    if (__builtin_mul_overflow(n, d, &n) || n > kMaxElements)
      return invalid(fmt::format("{} has a shape {} that is too large", what, shape_string(shape)));
  return n;
}

}  // namespace

// ---- files ---------------------------------------------------------------

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::IO, fmt::format("{}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  // Directories, devices and pipes are rejected here, so st_size below is the length of a real
  // file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::IO, fmt::format("{}: not a regular file", path.string()));
  }
  auto f = std::make_shared<MappedFile>();
  f->size_ = static_cast<size_t>(st.st_size);
  // An empty file is left unmapped, since mmap rejects a zero length; data_ is only assigned after
  // a successful mapping.
  if (f->size_ > 0) {
    // A read-only private mapping stays valid after the descriptor is closed, which is why every
    // path below closes fd.
    void* p = ::mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      return fail(Error::IO, fmt::format("{}: {}", path.string(), std::strerror(errno)));
    }
    f->data_ = static_cast<const std::byte*>(p);
  }
  ::close(fd);
  // Callers share the mapping through this pointer; it is unmapped by the destructor when the last
  // holder releases it.
  return std::shared_ptr<const MappedFile>(std::move(f));
}

MappedFile::~MappedFile() {
  // munmap runs only when a mapping was made, so an empty file needs no cleanup.
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

// Maps the file, rejects it if it exceeds max_bytes, then copies the bytes into a string; the
// mapping is released on return.
Result<std::string> read_text(const fs::path& path, size_t max_bytes) {
  TENSOR_TRY(auto f, MappedFile::open(path));
  if (f->size() > max_bytes)
    return invalid(fmt::format("{} is {} bytes, more than the {} accepted", path.string(), f->size(), max_bytes));
  return std::string(reinterpret_cast<const char*>(f->data()), f->size());
}

Result<spec::Model> parse_model(const fs::path& path) {
  TENSOR_TRY(auto f, MappedFile::open(path));
  // Besides bounding memory, this keeps f->size() within int range for the cast passed to
  // ParseFromArray.
  if (f->size() > kMaxModelFileBytes) return invalid(fmt::format("{} is too large ({} bytes)", path.string(), f->size()));
  spec::Model m;
  if (!m.ParseFromArray(f->data(), static_cast<int>(f->size())))
    return invalid(fmt::format("{} is not a valid model message", path.string()));
  return m;
}

// ---- manifest ------------------------------------------------------------

Result<fs::path> root_model_path(const fs::path& package) {
  const fs::path manifest = package / "Manifest.json";
  TENSOR_TRY(std::string text, read_text(manifest, kMaxManifestBytes));
  // allow_exceptions is false, so malformed JSON yields a discarded value instead of throwing; the
  // next line checks for it.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  auto bad = [&](std::string what) { return invalid(fmt::format("{}: {}", manifest.string(), what)); };
  if (j.is_discarded()) return bad("not valid JSON");
  if (!j.is_object()) return bad("not a JSON object");
  auto version = j.find("fileFormatVersion");
  if (version == j.end() || !version->is_string()) return bad("fileFormatVersion is missing or not a string");
  {
    const std::string v = version->get<std::string>();
    // The trailing %c detects text after the patch number: "1.0.0" scans 3 fields, "1.0.0x" scans
    // 4 and "1.0" scans 2, so only exactly 3 is accepted.
    unsigned long long part[3];
    char tail = 0;
    // sscanf returns EOF for an empty string, so front() is only reached when v is non-empty. The
    // character check rejects the signs and spaces %llu would accept, such as "+1.0.0" or "
    // 1.0.0".
    if (std::sscanf(v.c_str(), "%llu.%llu.%llu%c", &part[0], &part[1], &part[2], &tail) != 3 || v.front() == '-' ||
        v.find_first_not_of("0123456789.") != std::string::npos)
      return bad(fmt::format("fileFormatVersion \"{}\" is not major.minor.patch", v));
    // Tuples compare lexicographically: 1.0.0 and 0.9.9 pass, 1.0.1 and 2.0.0 are rejected.
    if (std::make_tuple(part[0], part[1], part[2]) > std::make_tuple(1ull, 0ull, 0ull))
      return bad(fmt::format("fileFormatVersion {} is newer than 1.0.0", v));
  }
  auto items = j.find("itemInfoEntries");
  if (items == j.end() || !items->is_object()) return bad("itemInfoEntries is missing or not an object");
  auto root = j.find("rootModelIdentifier");
  if (root == j.end() || !root->is_string()) return bad("rootModelIdentifier is missing or not a string");
  fs::path model;
  // Every item is validated, not only the root; any item with a missing field, an escaping path or
  // a nonexistent file fails the whole package.
  for (const auto& [id, item] : items->items()) {
    if (!item.is_object()) return bad(fmt::format("item {} is not an object", id));
    for (const char* key : {"path", "name", "author", "description"}) {
      auto v = item.find(key);
      if (v == item.end() || !v->is_string()) return bad(fmt::format("item {} has no {}", id, key));
    }
    // Item paths stay inside Data/: a manifest must not point the reader elsewhere.
    const fs::path rel = item["path"].get<std::string>();
    // Each path component is checked, so "a/../../x" is rejected even though it starts inside
    // Data/.
    if (rel.empty() || rel.is_absolute() ||
        std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; }))
      return bad(fmt::format("item {} has path \"{}\" outside the package", id, rel.string()));
    const fs::path full = package / "Data" / rel;
    std::error_code ec;
    // The error_code overload keeps a failed filesystem query from throwing; it is reported as a
    // missing file.
    if (!fs::exists(full, ec)) return bad(fmt::format("item {} names {}, which does not exist", id, full.string()));
    if (id == root->get<std::string>()) model = full;
  }
  // The root identifier must equal one of the item keys; otherwise model is still empty here.
  if (model.empty()) return bad(fmt::format("rootModelIdentifier {} is not an item", root->get<std::string>()));
  return model;
}

// ---- weights ---------------------------------------------------------------

Result<void> PackageWeights::load() {
  // Opening the file and checking its header are tracked separately. Once both succeed, later
  // calls do nothing; a failed header check is repeated on the next call.
  const fs::path path = dir_ / "weights" / "weight.bin";
  if (!loaded_) {
    TENSOR_TRY(file_, MappedFile::open(path));
    bytes_ = {file_->data(), file_->size()};
    loaded_ = true;
  }
  if (!header_checked_) {
    // The header is 64 bytes, and the 32-bit word at byte 4 must equal 2.
    if (bytes_.size() < 64) return invalid(fmt::format("{} is shorter than its 64-byte header", path.string()));
    if (const uint32_t v = le32(bytes_.data() + 4); v != 2)
      return invalid(fmt::format("{} has storage version {}, expected 2", path.string(), v));
    header_checked_ = true;
  }
  return {};
}

// A record of at least 64 bytes sits at b.offset(): sentinel at +0, type code at +4, data byte
// count at +8, data offset at +16. The data is then copied or converted into a new float tensor.
Result<tensor::Tensor> PackageWeights::blob(const mil::Value::BlobFileValue& b, ElemType type, const std::vector<size_t>& shape,
                                            std::string_view what) {
  // Only this exact reference is accepted, matching the weights/weight.bin path load() opens.
  if (b.file_name() != "@model_path/weights/weight.bin")
    return invalid(fmt::format("{} refers to weight file \"{}\"; packages keep weights in @model_path/weights/weight.bin",
                               what, b.file_name()));
  // Loading happens on first use, so a model with no weight-file constants never opens weight.bin.
  TENSOR_CHECK(load());
  const size_t size = bytes_.size();
  const uint64_t r = b.offset();
  // r > size is tested first so size - r cannot underflow. Example: with a 100-byte file, r = 40
  // leaves 60 bytes, fewer than a record, and fails.
  if (r > size || size - r < 64)
    return invalid(fmt::format("{}: weight record at offset {} is past the end of weight.bin ({} bytes)", what, r, size));
  const std::byte* meta = bytes_.data() + r;
  if (le32(meta) != kBlobSentinel)
    return invalid(fmt::format("{}: weight record at offset {} has no 0xDEADBEEF sentinel", what, r));
  const uint32_t code = le32(meta + 4);
  // F16 expects code 1 and F32 code 2; every other type maps to 0 and is refused on the next line.
  const uint32_t want_code = type == ElemType::F16 ? 1 : type == ElemType::F32 ? 2 : 0;
  if (want_code == 0) return invalid(fmt::format("{}: weight-file values of type {} are not supported", what, to_string(type)));
  if (code != want_code)
    return invalid(fmt::format("{}: weight record at offset {} has data type {}, the value is {} ({})", what, r, code,
                               to_string(type), want_code));
  TENSOR_TRY(size_t n, element_count(shape, what));
  const uint64_t bytes = le64(meta + 8), at = le64(meta + 16);
  const size_t esize = type == ElemType::F16 ? 2 : 4;
  // n is at most 2^34, so n * esize cannot overflow. Example: shape {2, 3} in F16 gives n = 6, and
  // the record must state 12 bytes.
  if (bytes != n * esize)
    return invalid(fmt::format("{}: weight record at offset {} holds {} bytes, the value needs {}", what, r, bytes, n * esize));
  // As with the record offset, at > size is tested first so the subtraction cannot wrap.
  if (at > size || size - at < bytes)
    return invalid(fmt::format("{}: weight data at {} + {} bytes is past the end of weight.bin ({} bytes)", what, at, bytes, size));
  auto t_shape = tensor::Shape::from(shape);
  if (!t_shape) return fail(Error::Unsupported, fmt::format("{}: {}", what, t_shape.error().to_string()));
  auto t = tensor::Tensor::empty(*t_shape);
  if (!t) return fail(Error::Generic, fmt::format("{}: {}", what, t.error().to_string()));
  float* out = t->mutable_data();
  const std::byte* src = bytes_.data() + at;
  // Half values are widened one by one; memcpy reads each from a possibly unaligned address in the
  // file.
  if (type == ElemType::F16) {
    for (size_t i = 0; i < n; ++i) {
      uint16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      out[i] = tensor::f16_to_f32(h);
    }
  } else if (n) {
    std::memcpy(out, src, n * 4);
  }
  return *t;
}

// Unlike PackageWeights, returns a view into the mapped file with no copy. The borrowed storage
// holds file_, so the mapping outlives the returned tensor.
Result<tensor::Tensor> CompiledWeights::blob(const mil::Value::BlobFileValue& b, ElemType type,
                                             const std::vector<size_t>& shape, std::string_view what) {
  if (b.file_name() != kCompiledWeightsRef || !is_float(type))
    return invalid(fmt::format("{} does not refer to the compiled weights", what));
  TENSOR_TRY(size_t n, element_count(shape, what));
  const uint64_t at = b.offset();
  // The offset must be a multiple of 64. Dividing the remaining bytes avoids computing n * 4: with
  // a 1000-byte file and at = 640, 90 floats fit, so n = 100 fails.
  if (at % 64 != 0 || at > file_->size() || (file_->size() - at) / 4 < n)
    return invalid(fmt::format("{}: {} floats at {} do not fit {} ({} bytes)", what, n, at, kCompiledWeightsFile, file_->size()));
  auto t_shape = tensor::Shape::from(shape);
  if (!t_shape) return invalid(fmt::format("{}: {}", what, t_shape.error().to_string()));
  auto storage = tensor::Storage::borrow(file_, reinterpret_cast<const float*>(file_->data() + at), n);
  auto t = tensor::Tensor::from_storage(std::move(storage), 0, *t_shape);
  if (!t) return invalid(fmt::format("{}: {}", what, t.error().to_string()));
  return *t;
}

// ---- the model message -----------------------------------------------------

namespace {

// Builds a TensorDecl from a MIL value type: checks the name, requires a tensor type, maps the
// element type code and requires every dimension to have a constant size.
Result<TensorDecl> decl_of(const std::string& name, const mil::ValueType& vt, std::string_view what) {
  if (!valid_name(name)) return invalid(fmt::format("{} has an invalid name \"{}\"", what, name));
  if (!vt.has_tensor_type()) return fail(Error::Unsupported, fmt::format("{} {} is not a tensor", what, name));
  const mil::TensorType& tt = vt.tensor_type();
  TensorDecl d;
  d.name = name;
  // Only the five codes listed are mapped; any other code is reported as Unsupported with its
  // number.
  switch (static_cast<int>(tt.data_type())) {
    case 1: d.type = ElemType::Bool; break;
    case 2: d.type = ElemType::String; break;
    case 10: d.type = ElemType::F16; break;
    case 11: d.type = ElemType::F32; break;
    case 23: d.type = ElemType::I32; break;
    default:
      return fail(Error::Unsupported, fmt::format("{} {} has unsupported element type {}", what, name,
                                                  static_cast<int>(tt.data_type())));
  }
  // The stated rank must equal the number of dimensions listed.
  if (tt.rank() != tt.dimensions_size())
    return invalid(fmt::format("{} {} has rank {} but {} dimensions", what, name, tt.rank(), tt.dimensions_size()));
  for (const auto& dim : tt.dimensions()) {
    if (!dim.has_constant()) return fail(Error::Unsupported, fmt::format("{} {} has a dimension of unknown size", what, name));
    d.shape.push_back(dim.constant().size());
  }
  // Called only to reject oversized shapes; the count itself is not needed.
  TENSOR_TRY(size_t n, element_count(d.shape, fmt::format("{} {}", what, name)));
  (void)n;
  return d;
}

// The value's own declared type must match the operation's output. Then the data comes either from
// the weight source (floats only) or from the immediate tensor, whose element count must equal the
// shape's.
Result<ConstData> const_value(const mil::Value& v, const TensorDecl& out, WeightSource& weights, std::string_view what) {
  if (!v.has_type()) return invalid(fmt::format("{}: the value has no type", what));
  // decl_of is reused with the output's name, so the value's type goes through the same checks as
  // any declaration.
  TENSOR_TRY(TensorDecl vd, decl_of(out.name, v.type(), what));
  if (vd.type != out.type || vd.shape != out.shape)
    return invalid(fmt::format("{}: the value is {} {}, the output is {} {}", what, to_string(vd.type), shape_string(vd.shape),
                               to_string(out.type), shape_string(out.shape)));
  TENSOR_TRY(size_t n, element_count(out.shape, what));
  ConstData c;
  if (v.has_blob_file_value()) {
    if (!is_float(out.type)) return invalid(fmt::format("{}: only float values live in a weight file", what));
    TENSOR_TRY(c.floats, weights.blob(v.blob_file_value(), out.type, out.shape, what));
    return c;
  }
  if (!v.has_immediate_value() || !v.immediate_value().has_tensor())
    return invalid(fmt::format("{}: the value holds no tensor", what));
  const mil::TensorValue& tv = v.immediate_value().tensor();
  // Every immediate kind must hold exactly n elements. Example: shape {2, 2} needs 4 floats, and 3
  // fails.
  auto count_is = [&](size_t got, std::string_view kind) -> Result<void> {
    if (got != n) return invalid(fmt::format("{}: {} holds {} elements, the shape {} needs {}", what, kind, got, shape_string(out.shape), n));
    return {};
  };
  // Computed once for the two float cases; ints, bools and strings do not build a tensor and
  // ignore a failed shape.
  auto float_shape = tensor::Shape::from(out.shape);
  switch (out.type) {
    case ElemType::F32: {
      if (!tv.has_floats()) return invalid(fmt::format("{}: an fp32 value must be stored as floats", what));
      TENSOR_CHECK(count_is(static_cast<size_t>(tv.floats().values_size()), "floats"));
      if (!float_shape) return fail(Error::Unsupported, fmt::format("{}: {}", what, float_shape.error().to_string()));
      // value() is reached only after both the count and the shape were checked above.
      c.floats = tensor::Tensor::from_span({tv.floats().values().data(), n}, *float_shape).value();
      return c;
    }
    case ElemType::F16: {
      if (!tv.has_bytes()) return invalid(fmt::format("{}: an fp16 value must be stored as bytes", what));
      const std::string& b = tv.bytes().values();
      // Odd lengths are rejected first so b.size() / 2 is exact: 12 bytes hold 6 halves.
      if (b.size() % 2 != 0) return invalid(fmt::format("{}: fp16 bytes have an odd length {}", what, b.size()));
      TENSOR_CHECK(count_is(b.size() / 2, "bytes"));
      if (!float_shape) return fail(Error::Unsupported, fmt::format("{}: {}", what, float_shape.error().to_string()));
      std::vector<float> f(n);
      for (size_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, b.data() + 2 * i, 2);
        f[i] = tensor::f16_to_f32(h);
      }
      c.floats = tensor::Tensor::from_vec(std::move(f), *float_shape).value();
      return c;
    }
    case ElemType::I32:
      if (!tv.has_ints()) return invalid(fmt::format("{}: an int32 value must be stored as ints", what));
      TENSOR_CHECK(count_is(static_cast<size_t>(tv.ints().values_size()), "ints"));
      c.ints.assign(tv.ints().values().begin(), tv.ints().values().end());
      return c;
    case ElemType::Bool:
      if (!tv.has_bools()) return invalid(fmt::format("{}: a bool value must be stored as bools", what));
      TENSOR_CHECK(count_is(static_cast<size_t>(tv.bools().values_size()), "bools"));
      // Each bool is stored as 1 or 0.
      for (const bool b : tv.bools().values()) c.bools.push_back(b ? 1 : 0);
      return c;
    case ElemType::String:
      if (!tv.has_strings()) return invalid(fmt::format("{}: a string value must be stored as strings", what));
      TENSOR_CHECK(count_is(static_cast<size_t>(tv.strings().values_size()), "strings"));
      c.strings.assign(tv.strings().values().begin(), tv.strings().values().end());
      return c;
  }
  // Reached only if out.type holds a value outside the cases handled by the switch above.
  return invalid(fmt::format("{}: unsupported constant", what));
}

// Converts the model description's features. Each must be a multi-array with one of four accepted
// data type codes and a non-empty shape of non-negative sizes; zero sizes are allowed.
Result<std::vector<FeatureDescription>> features(const google::protobuf::RepeatedPtrField<spec::FeatureDescription>& list,
                                                 std::string_view what) {
  std::vector<FeatureDescription> out;
  for (const auto& f : list) {
    if (!f.type().has_multi_array_type())
      return fail(Error::Unsupported, fmt::format("model {} {} is not a multi-array", what, f.name()));
    const auto& a = f.type().multi_array_type();
    FeatureDescription d;
    d.name = f.name();
    const int t = static_cast<int>(a.data_type());
    if (t != 65552 && t != 65568 && t != 65600 && t != 131104)
      return invalid(fmt::format("model {} {} has invalid array data type {}", what, f.name(), t));
    d.type = static_cast<ArrayDataType>(t);
    if (a.shape_size() == 0) return invalid(fmt::format("model {} {} has no shape", what, f.name()));
    for (const int64_t s : a.shape()) {
      if (s < 0) return invalid(fmt::format("model {} {} has a negative size {}", what, f.name(), s));
      d.shape.push_back(s);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Requires an ML program with a main function and a block for its opset. It decodes the
// description features and the function inputs, then each operation with its output, named inputs
// and, for const, its value.
Result<ModelSpec> decode_model(const spec::Model& m, WeightSource& weights) {
  if (!m.has_ml_program())
    return fail(Error::Unsupported, "the model is not an ML program (unsupported model kind)");
  if (m.specification_version() < 6)
    return invalid(fmt::format("specification version {} predates ML programs (6)", m.specification_version()));
  const mil::Program& p = m.ml_program();
  auto main = p.functions().find("main");
  if (main == p.functions().end()) return invalid("the program has no function named main");
  const mil::Function& fn = main->second;
  // The block is looked up by the function's own opset name; other specializations are ignored.
  auto body = fn.block_specializations().find(fn.opset());
  if (body == fn.block_specializations().end())
    return invalid(fmt::format("function main has no block for its opset \"{}\"", fn.opset()));
  const mil::Block& block = body->second;

  ModelSpec out;
  // Description features and program inputs are decoded independently; this function does not
  // check that they agree.
  TENSOR_TRY(out.inputs, features(m.description().input(), "input"));
  TENSOR_TRY(out.outputs, features(m.description().output(), "output"));
  for (const auto& in : fn.inputs()) {
    TENSOR_TRY(TensorDecl d, decl_of(in.name(), in.type(), "input"));
    out.program.inputs.push_back(std::move(d));
  }
  out.program.operations.reserve(static_cast<size_t>(block.operations_size()));
  for (const mil::Operation& op : block.operations()) {
    Operation o;
    o.type = op.type();
    // The label is used only in error messages and is computed before the output count check so
    // that message can name it too.
    const std::string label = op.outputs_size() > 0 ? op.outputs(0).name() : std::string("(unnamed)");
    const std::string what = fmt::format("operation {} ({})", label, o.type);
    if (op.outputs_size() != 1) return invalid(fmt::format("{} has {} outputs; one is supported", what, op.outputs_size()));
    if (op.blocks_size() != 0) return fail(Error::Unsupported, fmt::format("{} has nested blocks", what));
    TENSOR_TRY(o.output, decl_of(op.outputs(0).name(), op.outputs(0).type(), what));
    // op.inputs() is a protobuf map with unspecified iteration order; sorting below gives every
    // decode the same operand order.
    for (const auto& [param, arg] : op.inputs()) {
      if (!valid_name(param)) return invalid(fmt::format("{} has an invalid parameter name \"{}\"", what, param));
      std::vector<std::string> names;
      for (const auto& b : arg.arguments()) {
        // Literal values bound directly to a parameter are refused; only references to named
        // values are accepted.
        if (b.binding_case() != mil::Argument::Binding::kName)
          return fail(Error::Unsupported, fmt::format("{}: parameter {} is not bound to a named value", what, param));
        names.push_back(b.name());
      }
      o.inputs.emplace_back(param, std::move(names));
    }
    std::sort(o.inputs.begin(), o.inputs.end());
    // Only const operations carry a decoded value; other operations leave o.value untouched.
    if (o.type == "const") {
      auto val = op.attributes().find("val");
      if (val == op.attributes().end()) return invalid(fmt::format("{} has no \"val\" attribute", what));
      TENSOR_TRY(o.value, const_value(val->second, o.output, weights, what));
    }
    out.program.operations.push_back(std::move(o));
  }
  // Program outputs are copied as names, unchecked against the operations.
  out.program.outputs.assign(block.outputs().begin(), block.outputs().end());
  return out;
}

}  // namespace coreml::detail

namespace coreml {

// Resolves the root model through the manifest, parses it, then decodes it with weights found next
// to the model file.
Result<ModelSpec> read_package(const std::filesystem::path& package) {
  TENSOR_TRY(auto model_path, detail::root_model_path(package));
  TENSOR_TRY(auto m, detail::parse_model(model_path));
  // weight.bin is expected in the model file's own folder under weights/, where the "@model_path"
  // reference points; it is opened only when a constant needs it.
  detail::PackageWeights weights(model_path.parent_path());
  return detail::decode_model(m, weights);
}

}  // namespace coreml
