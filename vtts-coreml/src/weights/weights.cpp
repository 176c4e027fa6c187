#include "weights/weights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tensor/half.hpp"
#include "tensor/safetensors.hpp"

namespace vtts_coreml {

namespace {

// What is wrong with a header that is no JSON object of the format.
std::string json_text(const tensor::SafetensorsError& e) {
  using tensor::SafetensorsJsonFault;
  switch (e.json_fault) {
    case SafetensorsJsonFault::NotAnObject: return fmt::format("expected a map, found {}", e.json_found);
    case SafetensorsJsonFault::MissingField:
      return fmt::format("missing field `{}` in tensor `{}`", e.json_field, e.json_tensor);
    case SafetensorsJsonFault::Other: break;
  }
  return e.description;
}

// The reader's text for a fault, after "safetensors: ".
std::string reader_text(const tensor::SafetensorsError& e) {
  using tensor::SafetensorsFault;
  switch (e.fault) {
    case SafetensorsFault::HeaderTooSmall: return "header too small";
    case SafetensorsFault::HeaderTooLarge: return "header too large";
    case SafetensorsFault::HeaderPastEnd: return "invalid header length";
    case SafetensorsFault::InvalidUtf8: return fmt::format("invalid UTF-8 in header: {}", e.description);
    case SafetensorsFault::InvalidJson: return fmt::format("invalid JSON in header: {}", json_text(e));
    case SafetensorsFault::InvalidOffset: return fmt::format("invalid offset for tensor `{}`", e.tensor->name);
    case SafetensorsFault::SizeOverflow: return "overflow computing buffer size from shape and/or element type";
    case SafetensorsFault::SubByteSize:
      return "The slice is slicing for subbytes dtypes, and the slice does not end up at a byte boundary, this is "
             "invalid.";
    case SafetensorsFault::SizeMismatch: return "invalid shape, data type, or offset for tensor";
    case SafetensorsFault::NotCovered: return "incomplete metadata, file not fully covered";
  }
  return "unknown fault";
}

template <typename Convert>
std::vector<float> convert(std::span<const std::byte> bytes, std::size_t width, Convert&& f) {
  std::vector<float> out(bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(bytes.data() + i * width);
  return out;
}

std::uint16_t load_u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}

}  // namespace

// The file is checked by the tensor library's safetensors reader (the one
// parser of the format); here every tensor is widened to f32 once and kept.
// Types are taken by the format's names, so a type the tensor library has no
// use for is still refused by name.
std::expected<Weights, std::string> Weights::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto file = std::as_bytes(bytes);
  auto header = tensor::read_safetensors(file);
  if (!header) return std::unexpected("safetensors: " + reader_text(header.error()));
  Weights w;
  for (const tensor::SafetensorsTensor& t : header->tensors) {
    const auto data = file.subspan(static_cast<std::size_t>(header->data_start + t.begin),
                                   static_cast<std::size_t>(t.end - t.begin));
    std::vector<float> values;
    if (t.dtype == "F16") {
      values = convert(data, 2, [](const std::byte* p) { return tensor::f16_to_f32(load_u16(p)); });
    } else if (t.dtype == "BF16") {
      values = convert(data, 2, [](const std::byte* p) { return tensor::bf16_to_f32(load_u16(p)); });
    } else if (t.dtype == "F32") {
      values = convert(data, 4, [](const std::byte* p) {
        float f;
        std::memcpy(&f, p, sizeof f);  // the data area carries no alignment
        return f;
      });
    } else {
      return std::unexpected(fmt::format("{}: unsupported dtype {}", t.name, t.dtype));
    }
    w.tensors_.insert_or_assign(t.name, Entry{t.shape, std::move(values)});
  }
  return w;
}

std::expected<Weights, std::string> Weights::open(const std::filesystem::path& path) {
  // Read whole rather than mapped: every tensor is converted at once anyway,
  // and the messages keep their "{path}: {system error}" form.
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
