// One generation step of the layers at the model's sizes, next to the 80 ms
// that one latent frame of audio lasts:
//   - the flow model's backbone: one position (T = 1) through 6 layers of
//     width 1024, 16 heads, feed-forward 4096, with 300 positions already in
//     the key/value buffers, for f32 and two block types;
//   - the codec decoder's layers for one latent frame: projection 32 -> 512,
//     upsampling x16, a 2-layer codec transformer (512 wide, 8 heads,
//     feed-forward 2048, window 250), then the convolutional decoder
//     512 -> 256 -> 128 -> 64 -> 1 channel, 16 -> 1920 samples.
// Each at 1 and 2 threads. Weights are seeded random values written to a
// safetensors file and loaded through the weight store, as a checkpoint is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "conv.hpp"
#include "dummy_quantizer.hpp"
#include "projected_transformer.hpp"
#include "resample.hpp"
#include "seanet.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/weight_writer.hpp"
#include "transformer.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

using tensor::Shape;
using tensor::Tensor;
using vtts::weight_type::WeightType;

// Length in milliseconds of one latent frame, the real-time budget that report divides by each
// measured step time.
constexpr double kFrameMs = 80.0;

// Advances the caller's seed by a fixed odd step and scrambles the result with xor-shifts and
// multiplies, so one starting seed gives a repeatable stream of 64-bit values and every call moves
// the seed it is given.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Fills the shape uniformly from [-scale, scale): each draw keeps its top 24 bits (0 .. 16777215),
// maps them to [0, 2) and subtracts 1, so a draw of 0 gives -scale and 8388608 gives 0. The seed
// is taken by reference so successive tensors differ.
Tensor random(uint64_t& seed, const Shape& shape, float scale) {
  std::vector<float> v(shape.elem_count());
  for (float& x : v) x = (static_cast<float>(splitmix(seed) >> 40) * (2.0f / 16777216.0f) - 1.0f) * scale;
  return Tensor::from_vec(std::move(v), shape).value();
}

// Values in [0.9, 1.1), used for layer-norm weights so each channel's gain stays near one.
Tensor ones_plus(uint64_t& seed, uint64_t n) { return random(seed, Shape{n}, 0.1f).add_scalar(1.0f).value(); }

// Writes the tensors to a temporary safetensors file and opens it memory-mapped.
tensor::WeightPath open_store(const tensor::SafetensorsWriter& w, const std::string& stem) {
  // The file goes into a temporary directory that lives only until this function returns; the
  // store keeps its mapping, not the path.
  const velmur::testing::TempDir dir(stem);
  const auto path = dir / (stem + ".safetensors");
  if (auto ok = w.write(path); !ok) throw std::runtime_error(ok.error().to_string());
  auto store = tensor::WeightStore::open(path);
  std::filesystem::remove(path);  // the mapping stays valid
  if (!store) throw std::runtime_error(store.error().to_string());
  return store->root();
}

template <class T>
T must(tensor::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// ---- the backbone step ----

constexpr uint64_t kDModel = 1024, kHeads = 16, kLayers = 6, kFf = 4096, kFilled = 300, kBudget = 512;

// The function-local static runs the lambda once, so every weight type is loaded from the same
// file of weights.
const tensor::WeightPath& backbone_weights() {
  static const tensor::WeightPath root = [] {
    uint64_t seed = 1;
    tensor::SafetensorsWriter w;
    // 1/32 equals 1/sqrt(kDModel) and 1/64 equals 1/sqrt(kFf), the input widths of the projections
    // they scale.
    const float s_in = 1.0f / 32.0f, s_ff = 1.0f / 64.0f;
    // No layer-scale tensors are written, matching the std::nullopt layer scale the loader is
    // given below.
    for (uint64_t i = 0; i < kLayers; ++i) {
      const std::string p = "transformer.layers." + std::to_string(i) + ".";
      (void)w.add(p + "self_attn.in_proj.weight", random(seed, Shape{3 * kDModel, kDModel}, s_in));
      (void)w.add(p + "self_attn.out_proj.weight", random(seed, Shape{kDModel, kDModel}, s_in));
      (void)w.add(p + "norm1.weight", ones_plus(seed, kDModel));
      (void)w.add(p + "norm1.bias", random(seed, Shape{kDModel}, 0.1f));
      (void)w.add(p + "norm2.weight", ones_plus(seed, kDModel));
      (void)w.add(p + "norm2.bias", random(seed, Shape{kDModel}, 0.1f));
      (void)w.add(p + "linear1.weight", random(seed, Shape{kFf, kDModel}, s_in));
      (void)w.add(p + "linear2.weight", random(seed, Shape{kDModel, kFf}, s_ff));
    }
    return open_store(w, "vtts-backbone-bench");
  }();
  return root;
}

// A loaded stack plus key/value buffers that outlive every iteration, so no timed step allocates
// them.
struct Backbone {
  vtts::transformer::StreamingTransformer transformer;
  std::vector<std::pair<Tensor, Tensor>> kv;  // per layer: buffers with kFilled positions written
};

// Loads each weight type at most once and keeps it for later runs; every type gets identical
// buffer contents because the buffer seed is fixed at 7.
const Backbone& backbone(WeightType type) {
  static std::map<WeightType, std::unique_ptr<Backbone>> cache;
  auto& slot = cache[type];
  if (!slot) {
    // Attention width equals model width and key/value heads equal heads, so in_proj has 3 *
    // kDModel rows, as written above.
    auto t = must(vtts::transformer::StreamingTransformer::load(
        backbone_weights().pp("transformer"), kDModel, kHeads, kLayers, std::nullopt, kFf, std::nullopt, 10000.0f,
        vtts::transformer::AttentionSpec::standard(kDModel, kHeads), type));
    slot = std::make_unique<Backbone>(Backbone{std::move(t), {}});
    uint64_t seed = 7;
    // Each buffer is (1, 512, 16, 64); all 512 positions hold random values, but a step never
    // reads past the position it writes.
    for (uint64_t i = 0; i < kLayers; ++i)
      slot->kv.emplace_back(random(seed, Shape{1, kBudget, kHeads, kDModel / kHeads}, 1.0f),
                            random(seed, Shape{1, kBudget, kHeads, kDModel / kHeads}, 1.0f));
  }
  return *slot;
}

// Milliseconds per step and how many times faster than real time (one step per 80 ms frame).
void report(benchmark::State& state, std::chrono::steady_clock::duration total) {
  // Uses the loop's own timed total, so the counters cover exactly the timed region; e.g. 800 ms
  // over 100 iterations gives 8 ms per step and x_realtime 80 / 8 = 10.
  const double ms = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  state.counters["ms_per_step"] = ms;
  state.counters["x_realtime"] = kFrameMs / ms;
}

void BM_BackboneStep(benchmark::State& state) {
  // range(0) is a WeightType cast to an integer by the registration below; range(1) is the thread
  // count.
  const auto type = static_cast<WeightType>(state.range(0));
  const size_t threads = static_cast<size_t>(state.range(1));
  // Loading happens before the thread count is set and outside the timed loop, so it never counts
  // toward a step.
  const Backbone& b = backbone(type);
  if (!tensor::set_num_threads(threads)) {
    state.SkipWithError("thread count refused");
    return;
  }
  uint64_t seed = 3;
  const Tensor x = random(seed, Shape{1, 1, kDModel}, 1.0f);
  std::chrono::steady_clock::duration total{};
  // The state is rebuilt inside the timed region with filled reset to kFilled; without the reset
  // the fill would grow by one per step and the 512-position budget would be used up after 212
  // steps.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Every step writes position kFilled of the shared buffers and attends over kFilled + 1.
    vtts::transformer::StreamingTransformerState s;
    for (const auto& [k, v] : b.kv) s.layers.emplace_back(vtts::transformer::StreamingMHAState(k, v, kFilled));
    // One position per call, so the call builds no mask.
    auto y = b.transformer.forward(x, s);
    if (!y) state.SkipWithError(y.error().to_string().c_str());
    benchmark::DoNotOptimize(y);
    total += std::chrono::steady_clock::now() - start;
  }
  // The label is the weight type's name and the thread count, with a plural above one thread.
  state.SetLabel(std::string(vtts::weight_type::to_string(type)) + ", " + std::to_string(threads) + " thread" +
                 (threads > 1 ? "s" : ""));
  report(state, total);
}

// ---- the codec decoder's layers for one frame ----

struct Codec {
  // The decoder's modules in call order; each holds weights only, while CodecState holds one
  // streaming state per module in the same order.
  vtts::dummy_quantizer::DummyQuantizer quantizer;
  vtts::resample::ConvTrUpsample1d upsample;
  vtts::transformer::ProjectedTransformer transformer;
  vtts::conv::StreamingConv1d first;
  std::vector<vtts::seanet::DecoderLayer> stages;
  vtts::conv::StreamingConv1d last;
};

struct CodecState {
  vtts::conv::StreamingConvTr1dState upsample;
  vtts::transformer::StreamingTransformerState transformer;
  vtts::conv::StreamingConv1dState first;
  std::vector<vtts::seanet::DecoderLayerState> stages;
  vtts::conv::StreamingConv1dState last;
};

// With kUpsample 16 and ratios 6, 5 and 4, one latent position becomes 16 transformer positions
// and 16 × 6 × 5 × 4 = 1920 samples.
constexpr uint64_t kLatent = 32, kCodecWidth = 512, kCodecHeads = 8, kCodecLayers = 2, kCodecFf = 2048,
                   kContext = 250, kUpsample = 16;
// Each ratio is the stride of one transposed-convolution stage, and each stage halves the
// channels: 512 -> 256 -> 128 -> 64.
constexpr std::array<uint64_t, 3> kRatios{6, 5, 4};

const Codec& codec() {
  static const std::unique_ptr<Codec> c = [] {
    uint64_t seed = 11;
    tensor::SafetensorsWriter w;
    auto add = [&](const std::string& name, const Shape& shape, float scale) { (void)w.add(name, random(seed, shape, scale)); };
    // Convolution weights are (out, in, kernel) and transposed-convolution weights (in, out,
    // kernel), with transposed kernels twice their stride.
    add("mimi.quantizer.output_proj.weight", Shape{kCodecWidth, kLatent, 1}, 0.2f);
    add("mimi.upsample.convtr.convtr.weight", Shape{kCodecWidth, 1, 2 * kUpsample}, 0.2f);
    for (uint64_t i = 0; i < kCodecLayers; ++i) {
      const std::string p = "mimi.decoder_transformer.transformer.layers." + std::to_string(i) + ".";
      add(p + "self_attn.in_proj.weight", Shape{3 * kCodecWidth, kCodecWidth}, 0.04f);
      add(p + "self_attn.out_proj.weight", Shape{kCodecWidth, kCodecWidth}, 0.04f);
      (void)w.add(p + "norm1.weight", ones_plus(seed, kCodecWidth));
      add(p + "norm1.bias", Shape{kCodecWidth}, 0.1f);
      (void)w.add(p + "norm2.weight", ones_plus(seed, kCodecWidth));
      add(p + "norm2.bias", Shape{kCodecWidth}, 0.1f);
      add(p + "linear1.weight", Shape{kCodecFf, kCodecWidth}, 0.04f);
      add(p + "linear2.weight", Shape{kCodecWidth, kCodecFf}, 0.02f);
      add(p + "layer_scale_1.scale", Shape{kCodecWidth}, 0.1f);
      add(p + "layer_scale_2.scale", Shape{kCodecWidth}, 0.1f);
    }
    // Decoder modules use the checkpoint's indices: 0 is the first convolution, 2 + 3s and 3 + 3s
    // the upsampling and residual block of stage s (2/3, 5/6, 8/9), and 11 the last convolution.
    const std::string d = "mimi.decoder.model.";
    add(d + "0.conv.weight", Shape{kCodecWidth, kCodecWidth, 7}, 0.02f);
    add(d + "0.conv.bias", Shape{kCodecWidth}, 0.1f);
    uint64_t ch = kCodecWidth;
    for (size_t s = 0; s < kRatios.size(); ++s) {
      const std::string up = d + std::to_string(2 + 3 * s) + ".convtr.";
      const std::string res = d + std::to_string(3 + 3 * s) + ".block.";
      add(up + "weight", Shape{ch, ch / 2, 2 * kRatios[s]}, 0.05f);
      add(up + "bias", Shape{ch / 2}, 0.1f);
      ch /= 2;
      // The residual block narrows to ch / 2 with a kernel of 3 and widens back with a kernel of
      // 1, matching the {3, 1} kernels passed to its loader below.
      add(res + "1.conv.weight", Shape{ch / 2, ch, 3}, 0.05f);
      add(res + "1.conv.bias", Shape{ch / 2}, 0.1f);
      add(res + "3.conv.weight", Shape{ch, ch / 2, 1}, 0.05f);
      add(res + "3.conv.bias", Shape{ch}, 0.1f);
    }
    // After the loop ch is 64 = kCodecWidth / 8, the last convolution's input width.
    add(d + "11.conv.weight", Shape{1, ch, 3}, 0.05f);
    add(d + "11.conv.bias", Shape{1}, 0.1f);
    const tensor::WeightPath root = open_store(w, "vtts-codec-bench").pp("mimi");
    const tensor::WeightPath model = root.pp("decoder").pp("model");
    // One output width, so the projected transformer returns a single tensor, ys[0] in codec_step.
    const std::vector<uint64_t> outs{kCodecWidth};
    // stages starts empty and is filled by the loop below.
    auto codec = std::make_unique<Codec>(Codec{
        must(vtts::dummy_quantizer::DummyQuantizer::load(root.pp("quantizer"), kLatent, kCodecWidth)),
        must(vtts::resample::ConvTrUpsample1d::load(root.pp("upsample"), kUpsample, kCodecWidth)),
        must(vtts::transformer::ProjectedTransformer::load(root.pp("decoder_transformer"), kCodecWidth, outs,
                                                           kCodecWidth, kCodecHeads, kCodecLayers, 0.01, 10000.0f,
                                                           kContext, kCodecFf)),
        must(vtts::conv::StreamingConv1d::load(model.pp("0"), kCodecWidth, kCodecWidth, 7, 1, 1, false, 1, true)),
        {},
        must(vtts::conv::StreamingConv1d::load(model.pp("11"), kCodecWidth / 8, 1, 3, 1, 1, false, 1, true))});
    // Reset because the weight loop left ch at 64.
    ch = kCodecWidth;
    for (size_t s = 0; s < kRatios.size(); ++s) {
      vtts::seanet::DecoderLayer stage{
          must(vtts::conv::StreamingConvTranspose1d::load(model.pp(std::to_string(2 + 3 * s)), ch, ch / 2,
                                                          2 * kRatios[s], kRatios[s], 1, true)),
          {}};
      stage.residual_blocks.push_back(
          must(vtts::seanet::SEANetResnetBlock::load(model.pp(std::to_string(3 + 3 * s)), ch / 2, {3, 1}, {1, 1}, 2)));
      codec->stages.push_back(std::move(stage));
      ch /= 2;
    }
    return codec;
  }();
  return *c;
}

// A budget of 0 is passed because a codec stack's caches ignore it.
CodecState codec_state(const Codec& c) {
  CodecState s{must(c.upsample.init_state(1)), must(c.transformer.transformer().init_state(1, 0)),
               must(c.first.init_state(1)), {}, must(c.last.init_state(1))};
  for (const auto& stage : c.stages) s.stages.push_back(must(vtts::seanet::init_state(stage, 1)));
  return s;
}

// One latent frame (1, 32, 1) to 1920 samples.
tensor::Result<Tensor> codec_step(const Codec& c, CodecState& s, const Tensor& latent) {
  // The latent is projected to the codec width, then upsampled ×16 in time before the transformer.
  TENSOR_TRY(Tensor x, c.quantizer.project(latent));
  TENSOR_TRY(x, c.upsample.forward(x, s.upsample));
  TENSOR_TRY(auto ys, c.transformer.forward(x, s.transformer));
  TENSOR_TRY(x, c.first.forward(ys[0], s.first));
  for (size_t i = 0; i < c.stages.size(); ++i) {
    TENSOR_TRY(x, vtts::seanet::forward(c.stages[i], x, s.stages[i]));
  }
  // ELU with alpha 1 sits between the last stage and the output convolution.
  TENSOR_TRY(x, x.elu(1.0f));
  return c.last.forward(x, s.last);
}

void BM_CodecDecoderStep(benchmark::State& state) {
  const size_t threads = static_cast<size_t>(state.range(0));
  const Codec& c = codec();
  if (!tensor::set_num_threads(threads)) {
    state.SkipWithError("thread count refused");
    return;
  }
  uint64_t seed = 5;
  CodecState s = codec_state(c);
  // Fill the attention window first: 16 frames give 256 positions.
  for (int i = 0; i < 20; ++i) (void)codec_step(c, s, random(seed, Shape{1, kLatent, 1}, 1.0f));
  // The 20 warm-up frames give 320 positions, more than the window of 250, so every timed step
  // runs with the cache already trimmed to its window.
  const Tensor latent = random(seed, Shape{1, kLatent, 1}, 1.0f);
  std::chrono::steady_clock::duration total{};
  // The same latent is decoded each iteration, but the state carried between iterations makes each
  // one a new frame of the stream.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto pcm = codec_step(c, s, latent);
    // 16 positions × 120 = 1920 samples on the last axis; any other count marks the run as failed.
    if (!pcm || pcm->dim(2) != 1920) state.SkipWithError("codec step failed");
    benchmark::DoNotOptimize(pcm);
    total += std::chrono::steady_clock::now() - start;
  }
  state.SetLabel(std::to_string(threads) + " thread" + (threads > 1 ? "s" : ""));
  report(state, total);
}

}  // namespace

// Six runs: three weight types by 1 and 2 threads; wall-clock time is used because worker threads'
// time would not show in the main thread's CPU time.
BENCHMARK(BM_BackboneStep)
    ->ArgsProduct({{static_cast<int64_t>(WeightType::F32), static_cast<int64_t>(WeightType::Q8_0),
                    static_cast<int64_t>(WeightType::Q4K)},
                   {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CodecDecoderStep)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
