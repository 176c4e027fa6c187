// The runtime's interpreter against the same computation called directly on
// the tensor library, at the codec decoder's sizes: one decoder transformer
// layer over a frame's 16 positions (window 116) and the convolutional
// decoder from 512 channels x 16 to 1,920 samples, with the streaming
// concat/slice steps the exported graph performs. Random weights.
//
//   taskset -c 2 build/vtts-coreml/run_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "mil/builder.hpp"
#include "package/package.hpp"
#include "run/run.hpp"
#include "tensor/conv.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tensor::Tensor;
using vtts_coreml::mil::Builder;
using vtts_coreml::mil::DType;
using vtts_coreml::mil::Var;

// Attention window in positions: each call drops the oldest 16 cached keys and values and appends
// the frame's 16 new ones, so 100 + 16 = 116 stay.
constexpr size_t kWindow = 116;

// Normal values with standard deviation 0.05 from a generator seeded only by seed, so equal (n,
// seed) pairs give equal vectors.
std::vector<float> random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// cin and cout are channel counts and k is the kernel width.
struct ConvSpec {
  size_t cin, cout, k;
};
// t_in is the input length; the output keeps stride * t_in samples.
struct UpSpec {
  size_t cin, cout, k, stride, t_in;
};
// Streaming convolutions (context k - 1) and upsampling stages of the decoder.
const ConvSpec kFirst{512, 512, 7};
// Each stage's t_in is the previous stage's output length: 16 * 6 = 96, 96 * 5 = 480 and 480 * 4 =
// 1,920. Channels halve from 512 to 64 along the way.
const UpSpec kUps[] = {{512, 256, 12, 6, 16}, {256, 128, 10, 5, 96}, {128, 64, 8, 4, 480}};
// Maps the 64 channels to one output channel over the 1,920 samples.
const ConvSpec kLast{64, 1, 3};

// Weights in build order, shared by both paths.
struct Weights {
  // One vector per take call, in call order.
  std::vector<std::vector<float>> w;
  size_t next = 0;
  // The first take at a position draws n values seeded with 100 + position. Two Weights objects
  // asked for the same sizes in the same order therefore hold equal values. Later calls at a
  // position already filled return the stored vector.
  const std::vector<float>& take(size_t n) {
    if (next == w.size()) w.push_back(random(n, static_cast<uint32_t>(100 + next)));
    return w[next++];
  }
};

// The interpreter's graph, through the exporter's builder and the runtime layer.
vtts_coreml::run::Model build_graph(Weights& ws, const fs::path& dir) {
  Builder b;
  std::vector<Var> outs;
  // k0 and v0 hold the previous window's keys and values for 8 heads of 64 dimensions.
  const Var h0 = b.input("h", DType::F32, {1, 16, 512});
  const Var k_state = b.input("k0", DType::F32, {1, 8, kWindow, 64});
  const Var v_state = b.input("v0", DType::F32, {1, 8, kWindow, 64});
  // One transformer layer.
  Var h = h0;
  const Var y = b.layer_norm(h, b.weight(ws.take(512), {512}), b.weight(ws.take(512), {512}), 1e-5f);
  // Projects 512 features to 1,536 (three parts of 512) with no bias.
  Var qkv = b.linear(y, b.weight(ws.take(1536 * 512), {1536, 512}), std::nullopt, {1, 16, 1536});
  // Splits into 3 parts x 8 heads x 64 and moves the part axis first. A slice on axis 0 then picks
  // q, k or v.
  qkv = b.transpose(b.reshape(qkv, {1, 16, 3, 8, 64}), {2, 0, 3, 1, 4}, {3, 1, 8, 16, 64});
  Var qkv_i[3];
  // Each part is cut out and reshaped to [1, 8, 16, 64].
  for (int i = 0; i < 3; ++i)
    qkv_i[i] = b.reshape(b.slice(qkv, {i, 0, 0, 0, 0}, {i + 1, 1, 8, 16, 64}, {1, 1, 8, 16, 64}), {1, 8, 16, 64});
  const int32_t n = static_cast<int32_t>(kWindow);
  // Keeps positions 16..116 of the cached keys and appends the 16 new ones, so the window stays
  // 116 long.
  const Var K = b.concat({b.slice(k_state, {0, 0, 16, 0}, {1, 8, n, 64}, {1, 8, kWindow - 16, 64}), qkv_i[1]}, 2,
                         {1, 8, kWindow, 64});
  const Var V = b.concat({b.slice(v_state, {0, 0, 16, 0}, {1, 8, n, 64}, {1, 8, kWindow - 16, 64}), qkv_i[2]}, 2,
                         {1, 8, kWindow, 64});
  // The requested shape [1, 8, 16, 116] is q against every key of the window.
  Var s = b.matmul(qkv_i[0], K, true, {1, 8, 16, kWindow});
  // 0.125 is 1 / sqrt(64), the usual scale for 64-dimension heads.
  s = b.softmax(b.mul(s, b.scalar_f32(0.125f), {1, 8, 16, kWindow}), -1);
  Var o = b.matmul(s, V, false, {1, 8, 16, 64});
  // Heads are moved back beside each other: [1, 16, 8, 64] becomes [1, 16, 512].
  o = b.reshape(b.transpose(o, {0, 2, 1, 3}, {1, 16, 8, 64}), {1, 16, 512});
  o = b.linear(o, b.weight(ws.take(512 * 512), {512, 512}), std::nullopt, {1, 16, 512});
  h = b.add(h, o, {1, 16, 512});
  Var f = b.layer_norm(h, b.weight(ws.take(512), {512}), b.weight(ws.take(512), {512}), 1e-5f);
  // Feed-forward block 512 → 2048 → 512 with the erf form of GELU, matching gelu_erf on the direct
  // path.
  f = b.gelu_exact(b.linear(f, b.weight(ws.take(2048 * 512), {2048, 512}), std::nullopt, {1, 16, 2048}));
  f = b.linear(f, b.weight(ws.take(512 * 2048), {512, 2048}), std::nullopt, {1, 16, 512});
  h = b.add(h, f, {1, 16, 512});
  // Channels-first [1, 512, 16] for the convolutions.
  Var x = b.transpose(h, {0, 2, 1}, {1, 512, 16});
  // Convolutional decoder.
  auto sconv = [&](const Var& in, ConvSpec c, size_t t, const std::string& state) {
    const Var prev = b.input(state, DType::F32, {1, c.cin, c.k - 1});
    const Var xc = b.concat({prev, in}, 2, {1, c.cin, c.k - 1 + t});
    const Var w = b.weight(ws.take(c.cout * c.cin * c.k), {c.cout, c.cin, c.k});
    const Var bias = b.weight(ws.take(c.cout), {c.cout});
    // The last k - 1 columns of the concatenation are recorded as a state output, in call order.
    outs.push_back(b.slice(xc, {0, 0, static_cast<int32_t>(t)}, {1, static_cast<int32_t>(c.cin), static_cast<int32_t>(c.k - 1 + t)},
                           {1, c.cin, c.k - 1}));
    return b.conv1d(xc, w, bias, 1, {1, c.cout, t});
  };
  // Streaming transposed convolution. The full output is l = k + stride * (t_in - 1) long. Its
  // first hk = k - stride columns overlap the previous frame and get the stored tail added. For
  // the first stage, 12 + 6 * 15 = 102, hk = 6, and columns 96..102 are the next tail.
  auto sconvtr = [&](const Var& in, UpSpec u, const std::string& state) {
    const size_t l = u.k + u.stride * (u.t_in - 1), hk = u.k - u.stride;
    const Var tail = b.input(state, DType::F32, {1, u.cout, hk});
    const Var yv = b.conv_transpose1d(in, b.weight(ws.take(u.cin * u.cout * u.k), {u.cin, u.cout, u.k}),
                                      b.weight(ws.take(u.cout), {u.cout}), static_cast<int32_t>(u.stride), 1,
                                      {1, u.cout, l});
    const int32_t co = static_cast<int32_t>(u.cout);
    Var head = b.slice(yv, {0, 0, 0}, {1, co, static_cast<int32_t>(hk)}, {1, u.cout, hk});
    head = b.add(head, tail, {1, u.cout, hk});
    const Var rest = b.slice(yv, {0, 0, static_cast<int32_t>(hk)}, {1, co, static_cast<int32_t>(l)}, {1, u.cout, l - hk});
    const Var full = b.concat({head, rest}, 2, {1, u.cout, l});
    const size_t t = u.stride * u.t_in;
    outs.push_back(b.slice(full, {0, 0, static_cast<int32_t>(t)}, {1, co, static_cast<int32_t>(l)}, {1, u.cout, hk}));
    // Only the first stride * t_in columns are emitted; the rest live on in the tail state.
    return b.slice(full, {0, 0, 0}, {1, co, static_cast<int32_t>(t)}, {1, u.cout, t});
  };
  x = b.elu(sconv(x, kFirst, 16, "c0_prev"));
  int stage = 0;
  for (const UpSpec& u : kUps) {
    x = sconvtr(x, u, "t" + std::to_string(stage) + "_partial");
    const size_t t = u.stride * u.t_in, c = u.cout;
    // Residual unit: ELU, width-3 streaming convolution to c / 2 channels, then ELU again. A 1x1
    // convolution restores c channels before the add and final ELU.
    Var a = b.elu(sconv(b.elu(x), {c, c / 2, 3}, t, "r" + std::to_string(stage) + "_prev"));
    a = b.conv1d(a, b.weight(ws.take(c * (c / 2)), {c, c / 2, 1}), b.weight(ws.take(c), {c}), 1, {1, c, t});
    x = b.elu(b.add(x, a, {1, c, t}));
    ++stage;
  }
  // The last convolution has no activation; its 1,920 values are the output samples.
  x = sconv(x, kLast, 1920, "c11_prev");
  std::vector<Var> all = {b.alias(x, "pcm")};
  // State outputs are numbered in the order the streaming steps ran, the same order state_shapes
  // lists the inputs.
  for (size_t i = 0; i < outs.size(); ++i) all.push_back(b.alias(outs[i], "state_out_" + std::to_string(i)));
  auto done = std::move(b).finish_with_weights(all);
  const fs::path pkg = dir / "decoder.mlpackage";
  if (!done || !vtts_coreml::package::write_mlpackage_with_weights(pkg, *done->model, std::move(done->weights)))
    throw std::runtime_error("cannot write the benchmark graph");
  // The compiled copy sits beside the package. false loads it for CPU only.
  auto m = vtts_coreml::run::Model::load(pkg, fs::path(pkg).replace_extension("mlmodelc"), false);
  if (!m) throw std::runtime_error(m.error());
  return std::move(*m);
}

// The same computation on the tensor library: prepared convolution weights,
// library ops for everything else.
struct Direct {
  // Attention and feed-forward weights as tensors; convolution weights are prepared once in the
  // constructor.
  Tensor ln1_w, ln1_b, in_proj, out_proj, ln2_w, ln2_b, lin1, lin2;
  std::vector<tensor::Conv1dWeights> convs;
  std::vector<tensor::ConvTranspose1dWeights> ups;

  // Takes weights in the order build_graph consumes them. convs then lists the first convolution,
  // the residual pair of each stage, and the last convolution.
  explicit Direct(Weights& ws) {
    auto t = [&](size_t n, tensor::Shape s) { return Tensor::from_span(ws.take(n), s).value(); };
    ln1_w = t(512, {512});
    ln1_b = t(512, {512});
    in_proj = t(1536 * 512, {1536, 512});
    out_proj = t(512 * 512, {512, 512});
    ln2_w = t(512, {512});
    ln2_b = t(512, {512});
    lin1 = t(2048 * 512, {2048, 512});
    lin2 = t(512 * 2048, {512, 2048});
    auto conv = [&](ConvSpec c) {
      const Tensor w = t(c.cout * c.cin * c.k, {c.cout, c.cin, c.k}), bias = t(c.cout, {c.cout});
      convs.push_back(tensor::Conv1dWeights::prepare(w, &bias, {}).value());
    };
    conv(kFirst);
    for (const UpSpec& u : kUps) {
      const Tensor w = t(u.cin * u.cout * u.k, {u.cin, u.cout, u.k}), bias = t(u.cout, {u.cout});
      // {u.stride, 1} mirrors the stride and the 1 passed to conv_transpose1d in the graph.
      ups.push_back(tensor::ConvTranspose1dWeights::prepare(w, &bias, {u.stride, 1}).value());
      const size_t c = u.cout;
      conv({c, c / 2, 3});
      const Tensor w1 = t(c * (c / 2), {c, c / 2, 1}), b1 = t(c, {c});
      convs.push_back(tensor::Conv1dWeights::prepare(w1, &b1, {}).value());
    }
    conv(kLast);
  }

  Tensor run(const Tensor& h0, const Tensor& k_state, const Tensor& v_state, const std::vector<Tensor>& states) const {
    Tensor y = tensor::layer_norm(h0, ln1_w, ln1_b, 1e-5f).value();
    const Tensor qkv = tensor::linear(y, in_proj).value().reshape({16, 3, 8, 64}).value();
    // Picks part i of [16, 3, 8, 64] and makes it a contiguous [1, 8, 16, 64] head tensor.
    auto head = [&](size_t i) { return qkv.narrow(1, i, 1).value().squeeze(1).value().transpose(0, 1).value().contiguous().value().reshape({1, 8, 16, 64}).value(); };
    const Tensor q = head(0);
    const Tensor kk[] = {k_state.narrow(2, 16, kWindow - 16).value(), head(1)};
    const Tensor vv[] = {v_state.narrow(2, 16, kWindow - 16).value(), head(2)};
    const Tensor K = tensor::cat(kk, 2).value(), V = tensor::cat(vv, 2).value();
    const Tensor s = tensor::softmax_last_dim(q.matmul(K.t().value()).value().mul_scalar(0.125f).value()).value();
    Tensor o = s.matmul(V).value().transpose(1, 2).value().contiguous().value().reshape({1, 16, 512}).value();
    Tensor h = h0.add(tensor::linear(o, out_proj).value()).value();
    Tensor f = tensor::layer_norm(h, ln2_w, ln2_b, 1e-5f).value();
    f = tensor::linear(tensor::linear(f, lin1).value().gelu_erf().value(), lin2).value();
    h = h.add(f).value();
    Tensor x = h.transpose(1, 2).value().contiguous().value();
    // si walks states in state_shapes order and ci walks convs. Each streaming step advances them
    // exactly as the constructor filled them.
    size_t si = 0, ci = 0;
    auto sconv = [&](const Tensor& in) {
      const Tensor parts[] = {states[si++], in};
      const Tensor xc = tensor::cat(parts, 2).value();
      const size_t keep = xc.dim(2) - in.dim(2);
      // Builds the next state slice and keeps it from being optimised away, so this path does the
      // same copy work as the graph's state outputs.
      benchmark::DoNotOptimize(xc.narrow(2, in.dim(2), keep).value().contiguous().value());
      return tensor::conv1d(xc, convs[ci++]).value();
    };
    x = sconv(x).elu(1.0f).value();
    for (size_t i = 0; i < ups.size(); ++i) {
      const UpSpec& u = kUps[i];
      const size_t hk = u.k - u.stride, t = u.stride * u.t_in;
      const Tensor yv = tensor::conv_transpose1d(x, ups[i]).value();
      // Adds the stored tail to the first hk columns, like the graph's head + tail step.
      const Tensor parts[] = {yv.narrow(2, 0, hk).value().add(states[si++]).value(), yv.narrow(2, hk, yv.dim(2) - hk).value()};
      const Tensor full = tensor::cat(parts, 2).value();
      benchmark::DoNotOptimize(full.narrow(2, t, hk).value().contiguous().value());
      x = full.narrow(2, 0, t).value().contiguous().value();
      Tensor a = sconv(x.elu(1.0f).value()).elu(1.0f).value();
      a = tensor::conv1d(a, convs[ci++]).value();
      x = x.add(a).value().elu(1.0f).value();
    }
    return sconv(x);
  }
};

// Names and shapes must match the graph's state inputs. The widths are k - 1 for the convolutions
// (6 and 2) and k - stride for the transposed ones (6, 5, 4).
std::vector<std::pair<std::string, std::vector<size_t>>> state_shapes() {
  std::vector<std::pair<std::string, std::vector<size_t>>> s = {{"c0_prev", {1, 512, 6}}};
  int stage = 0;
  for (const UpSpec& u : kUps) {
    s.push_back({"t" + std::to_string(stage) + "_partial", {1, u.cout, u.k - u.stride}});
    s.push_back({"r" + std::to_string(stage) + "_prev", {1, u.cout, 2}});
    ++stage;
  }
  s.push_back({"c11_prev", {1, 64, 2}});
  return s;
}

// range(0) is the thread count given by Arg below.
void BM_Interpreter(benchmark::State& state) {
  (void)tensor::set_num_threads(static_cast<size_t>(state.range(0)));
  const ::velmur::testing::TempDir temp("velmur-run-bench");
  const fs::path& dir = temp.path();
  // The compiler's scratch copy (left in place, as the platform's is) goes with the rest.
  const ::velmur::testing::ScopedEnv tmpdir("TMPDIR", dir);
  Weights ws;
  const auto model = build_graph(ws, dir);
  std::vector<vtts_coreml::run::InputShape> creates = {
      {"h", {1, 16, 512}}, {"k0", {1, 8, kWindow, 64}}, {"v0", {1, 8, kWindow, 64}}};
  for (const auto& s : state_shapes()) creates.push_back(s);
  // Every graph input is created in the session. Only h is written in the loop; the window and
  // state inputs keep whatever the session put in them.
  auto session = model.session(creates, {}).value();
  const auto h = random(16 * 512, 1);
  const vtts_coreml::run::InputValues in[] = {{"h", h}};
  // Each iteration copies h into the session and runs one full prediction. A failure ends the run
  // with the runtime's message.
  for (auto _ : state) {
    auto out = model.predict(session, in);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  fs::remove_all(dir);
}

void BM_TensorLibrary(benchmark::State& state) {
  (void)tensor::set_num_threads(static_cast<size_t>(state.range(0)));
  Weights ws;
  const Direct d(ws);
  const Tensor h = Tensor::from_span(random(16 * 512, 1), {1, 16, 512}).value();
  const Tensor k = Tensor::zeros({1, 8, kWindow, 64}).value(), v = Tensor::zeros({1, 8, kWindow, 64}).value();
  std::vector<Tensor> states;
  // The direct path starts from zero windows and states.
  for (const auto& [name, shape] : state_shapes()) states.push_back(Tensor::zeros(tensor::Shape::from(shape).value()).value());
  for (auto _ : state) {
    Tensor pcm = d.run(h, k, v, states);
    // Copying out the samples forces the whole result to be produced.
    benchmark::DoNotOptimize(pcm.to_vec());
  }
}

// One and four threads; wall time, since work may run on other threads.
BENCHMARK(BM_Interpreter)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TensorLibrary)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
