#include "weights/weights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tensor/half.hpp"
#include "tensor/weight_store.hpp"

namespace vtts_coreml {

namespace {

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

// The file is read and checked by the tensor library's weight store (the one
// safetensors reader); here every tensor is widened to f32 once and kept.
std::expected<Weights, std::string> Weights::from_store(const tensor::WeightStore& store) {
  Weights w;
  for (const std::string& name : store.names()) {
    auto raw = store.get_raw(name);
    if (!raw) return std::unexpected(raw.error().to_string());
    const std::span<const std::byte> data = raw->bytes;
    std::vector<float> values;
    switch (raw->dtype) {
      case tensor::DType::F16:
        values = convert(data, 2, [](const std::byte* p) { return tensor::f16_to_f32(load_u16(p)); });
        break;
      case tensor::DType::BF16:
        values = convert(data, 2, [](const std::byte* p) { return tensor::bf16_to_f32(load_u16(p)); });
        break;
      case tensor::DType::F32:
        values = convert(data, 4, [](const std::byte* p) {
          float f;
          std::memcpy(&f, p, sizeof f);  // the data area carries no alignment
          return f;
        });
        break;
      default:
        return std::unexpected(fmt::format("{}: unsupported dtype {}", name, tensor::dtype_name(raw->dtype)));
    }
    const auto dims = raw->shape.dims();
    w.tensors_.insert_or_assign(name, Entry{std::vector<std::uint64_t>(dims.begin(), dims.end()), std::move(values)});
  }
  return w;
}

std::expected<Weights, std::string> Weights::from_bytes(std::span<const std::uint8_t> bytes) {
  auto store = tensor::WeightStore::from_bytes(std::as_bytes(bytes), tensor::WeightFormat::Safetensors);
  if (!store) return std::unexpected(store.error().to_string());
  return from_store(*store);
}

std::expected<Weights, std::string> Weights::open(const std::filesystem::path& path) {
  // Read here rather than mapped by the store: every tensor is converted at
  // once anyway, and the messages keep their "{path}: {system error}" form.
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
