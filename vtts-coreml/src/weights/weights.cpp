#include "weights/weights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tensor/half.hpp"

namespace vtts_coreml {

namespace {

// The largest header the format's reader accepts.
constexpr std::uint64_t kHeaderMax = 100'000'000;

// Element types of the format with their sizes in bits.
struct DtypeInfo {
  std::string_view name;
  std::uint64_t bits;
};
constexpr DtypeInfo kDtypes[] = {
    {"BOOL", 8},     {"F4", 4},      {"F6_E2M3", 6}, {"F6_E3M2", 6}, {"U8", 8},   {"I8", 8},   {"F8_E5M2", 8},
    {"F8_E4M3", 8},  {"F8_E8M0", 8}, {"I16", 16},    {"U16", 16},    {"F16", 16}, {"BF16", 16}, {"I32", 32},
    {"U32", 32},     {"F32", 32},    {"C64", 64},    {"F64", 64},    {"I64", 64}, {"U64", 64},
};

const DtypeInfo* find_dtype(std::string_view name) {
  for (const DtypeInfo& d : kDtypes)
    if (d.name == name) return &d;
  return nullptr;
}

struct TensorInfo {
  std::string name;
  const DtypeInfo* dtype = nullptr;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// A description of the first malformed sequence, in the manner of a UTF-8
// decoder's error; none when the bytes are valid UTF-8.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_size(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The header's entries, or the parser's description of what is wrong.
std::expected<std::vector<TensorInfo>, std::string> parse_entries(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(fmt::format("expected a map, found {}", doc.type_name()));
  std::vector<TensorInfo> out;
  for (const auto& [name, value] : doc.items()) {
    if (name == "__metadata__") {
      if (value.is_null()) continue;
      if (!value.is_object()) return std::unexpected(fmt::format("__metadata__ is {}, not a map", value.type_name()));
      for (const auto& [key, text_value] : value.items())
        if (!text_value.is_string())
          return std::unexpected(fmt::format("__metadata__ value of `{}` is {}, not a string", key,
                                             text_value.type_name()));
      continue;
    }
    if (!value.is_object()) return std::unexpected(fmt::format("tensor `{}` is {}, not a map", name, value.type_name()));
    TensorInfo info;
    info.name = name;
    for (const char* field : {"dtype", "shape", "data_offsets"})
      if (!value.contains(field)) return std::unexpected(fmt::format("missing field `{}` in tensor `{}`", field, name));
    const auto& dtype = value.at("dtype");
    if (!dtype.is_string()) return std::unexpected(fmt::format("dtype of tensor `{}` is not a string", name));
    info.dtype = find_dtype(dtype.get_ref<const std::string&>());
    if (!info.dtype)
      return std::unexpected(fmt::format("unknown variant `{}` for the dtype of tensor `{}`",
                                         dtype.get_ref<const std::string&>(), name));
    const auto& shape = value.at("shape");
    if (!shape.is_array()) return std::unexpected(fmt::format("shape of tensor `{}` is not a sequence", name));
    for (const auto& d : shape) {
      auto size = as_size(d);
      if (!size) return std::unexpected(fmt::format("shape of tensor `{}` holds {}, not a size", name, d.dump()));
      info.shape.push_back(*size);
    }
    const auto& offsets = value.at("data_offsets");
    if (!offsets.is_array() || offsets.size() != 2)
      return std::unexpected(fmt::format("data_offsets of tensor `{}` is not a pair of sizes", name));
    auto begin = as_size(offsets[0]), end = as_size(offsets[1]);
    if (!begin || !end) return std::unexpected(fmt::format("data_offsets of tensor `{}` is not a pair of sizes", name));
    info.begin = *begin;
    info.end = *end;
    out.push_back(std::move(info));
  }
  return out;
}

// The format's checks in the reader's order; the entries sorted by offset.
std::expected<std::vector<TensorInfo>, std::string> check_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected("header too small");
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<std::size_t>(i)];
  if (n > kHeaderMax) return std::unexpected("header too large");
  if (8 + n > bytes.size()) return std::unexpected("invalid header length");
  const auto header = bytes.subspan(8, static_cast<std::size_t>(n));
  if (auto bad = utf8_error(header)) return std::unexpected("invalid UTF-8 in header: " + *bad);
  auto entries = parse_entries(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  if (!entries) return std::unexpected("invalid JSON in header: " + entries.error());

  std::vector<TensorInfo> sorted = std::move(*entries);
  std::stable_sort(sorted.begin(), sorted.end(), [](const TensorInfo& a, const TensorInfo& b) {
    return std::pair(a.begin, a.end) < std::pair(b.begin, b.end);
  });
  std::uint64_t at = 0;
  for (const TensorInfo& t : sorted) {
    if (t.begin != at || t.end < t.begin) return std::unexpected(fmt::format("invalid offset for tensor `{}`", t.name));
    std::uint64_t count = 1;
    bool overflow = false;
    for (std::uint64_t d : t.shape) overflow |= __builtin_mul_overflow(count, d, &count);
    std::uint64_t bits = 0;
    overflow |= __builtin_mul_overflow(count, t.dtype->bits, &bits);
    if (overflow) return std::unexpected("overflow computing buffer size from shape and/or element type");
    if (bits % 8 != 0)
      return std::unexpected(
          "The slice is slicing for subbytes dtypes, and the slice does not end up at a byte boundary, this is "
          "invalid.");
    if (t.end - t.begin != bits / 8) return std::unexpected("invalid shape, data type, or offset for tensor");
    at = t.end;
  }
  if (8 + n + at != bytes.size()) return std::unexpected("incomplete metadata, file not fully covered");
  for (TensorInfo& t : sorted) {
    t.begin += 8 + n;
    t.end += 8 + n;
  }
  return sorted;
}

template <typename Convert>
std::vector<float> convert(std::span<const std::uint8_t> bytes, std::size_t width, Convert&& f) {
  std::vector<float> out(bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(bytes.data() + i * width);
  return out;
}

std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::expected<Weights, std::string> Weights::from_bytes(std::span<const std::uint8_t> bytes) {
  auto entries = check_file(bytes);
  if (!entries) return std::unexpected("safetensors: " + entries.error());
  Weights w;
  for (const TensorInfo& t : *entries) {
    const auto data = bytes.subspan(static_cast<std::size_t>(t.begin), static_cast<std::size_t>(t.end - t.begin));
    std::vector<float> values;
    if (t.dtype->name == "F16") {
      values = convert(data, 2, [](const std::uint8_t* p) { return tensor::f16_to_f32(load_u16(p)); });
    } else if (t.dtype->name == "BF16") {
      values = convert(data, 2, [](const std::uint8_t* p) { return tensor::bf16_to_f32(load_u16(p)); });
    } else if (t.dtype->name == "F32") {
      values = convert(data, 4, [](const std::uint8_t* p) {
        float f;
        std::memcpy(&f, p, sizeof f);  // the data area carries no alignment
        return f;
      });
    } else {
      return std::unexpected(fmt::format("{}: unsupported dtype {}", t.name, t.dtype->name));
    }
    w.tensors_.insert_or_assign(t.name, Entry{t.shape, std::move(values)});
  }
  return w;
}

std::expected<Weights, std::string> Weights::open(const std::filesystem::path& path) {
  auto failed = [&](int err) { return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::vector<std::uint8_t> bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  ::close(fd);
  return from_bytes(bytes);
}

std::expected<TensorView, std::string> Weights::get(std::string_view name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) return std::unexpected(fmt::format("missing tensor {}", name));
  return TensorView{it->second.shape, it->second.values};
}

std::expected<std::span<const float>, std::string> Weights::data(std::string_view name) const {
  auto t = get(name);
  if (!t) return std::unexpected(std::move(t).error());
  return t->values;
}

}  // namespace vtts_coreml
