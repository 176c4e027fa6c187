// libFuzzer target: the model reader on arbitrary bytes. The input is a model
// message and a weight file (a 4-byte little-endian length, then that many
// bytes of message, then the weight file). A model the reader accepts is
// planned and, when small, run once on zeros, so a message that lies about
// shapes, offsets or parameters shows up as an out-of-bounds access.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "coreml/detail/reader.hpp"
#include "coreml/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t len;
  std::memcpy(&len, data, 4);
  const size_t model_len = std::min<size_t>(len, size - 4);
  CoreML::Specification::Model message;
  if (!message.ParseFromArray(data + 4, static_cast<int>(model_len))) return 0;
  coreml::detail::PackageWeights weights(std::as_bytes(std::span(data + 4 + model_len, size - 4 - model_len)));
  auto spec = coreml::detail::decode_model(message, weights);
  if (!spec) return 0;
  // Real models are large; a fuzzed one is kept small enough to plan and run
  // within the fuzzer's memory limit.
  size_t total = 0;
  auto add = [&](const std::vector<size_t>& shape) {
    size_t n = 1;
    for (size_t d : shape) n = __builtin_mul_overflow(n, d, &n) ? SIZE_MAX : n;
    total = n > (size_t{1} << 22) || total + n > (size_t{1} << 22) ? SIZE_MAX : total + n;
  };
  for (const auto& in : spec->program.inputs) add(in.shape);
  for (const auto& op : spec->program.operations) add(op.output.shape);
  if (total == SIZE_MAX) return 0;
  auto model = coreml::Model::from_spec(*spec, {});
  if (!model) return 0;
  std::map<std::string, coreml::MultiArray, std::less<>> inputs;
  for (const auto& f : model->description().inputs) {
    auto a = coreml::MultiArray::create(f.shape, f.type);
    if (!a) return 0;
    inputs.emplace(f.name, *a);
  }
  (void)model->predict(coreml::FeatureProvider(std::move(inputs)));
  return 0;
}
