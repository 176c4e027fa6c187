// Graphs made by the exporter's builder and package writer, compiled and run
// through the runtime layer, against the same computation on the tensor library.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "coreml/model.pb.h"
#include "mil/builder.hpp"
#include "package/package.hpp"
#include "run/run.hpp"
#include "tensor/half.hpp"
#include "tensor/ops.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts_coreml::run {
namespace {

namespace fs = std::filesystem;
using mil::DType;
using tensor::Tensor;

using ::velmur::testing::ScopedEnv;
using ::velmur::testing::TempDir;

// Normal values with mean 0 and standard deviation `scale`. A fixed seed gives the same values on
// the same standard library, and each tensor below uses its own seed.
std::vector<float> random(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Aborts the test through std::expected::value, which throws if the vector does not fit the shape.
Tensor T(const std::vector<float>& v, tensor::Shape s) { return Tensor::from_span(v, s).value(); }

// The full path a real export takes: finish the builder, write dir/name.mlpackage, compile it to
// the sibling .mlmodelc, and load it. Passing false to Model::load selects CPU-only compute units.
Model load(mil::Builder&& b, const std::vector<mil::Var>& outputs, const fs::path& dir, const std::string& name) {
  auto finished = std::move(b).finish_with_weights(outputs);
  EXPECT_TRUE(finished) << finished.error();
  const fs::path pkg = dir / (name + ".mlpackage");
  auto written = package::write_mlpackage_with_weights(pkg, *finished->model, std::move(finished->weights));
  EXPECT_TRUE(written) << written.error();
  auto m = Model::load(pkg, fs::path(pkg).replace_extension("mlmodelc"), false);
  EXPECT_TRUE(m) << m.error();
  return std::move(*m);
}

// Every operation the graph builders emit, in one f32 graph.
TEST(ExportedGraph, EveryOperationAgreesWithTheTensorLibrary) {
  const TempDir dir;
  const ScopedEnv tmpdir("TMPDIR", dir.make_dir("tmp"));  // the compiler's scratch copies go with it
  // Weight shapes, flattened: wt [8,1,4], wc [4,8,3], wl [6,16], plus the matching biases and the
  // layer-norm gamma and beta of 16.
  const auto latent = random(8, 1), wt = random(8 * 4, 2), bt = random(8, 3), wc = random(4 * 8 * 3, 4),
             bc = random(4, 5), gamma = random(16, 6), beta = random(16, 7), wl = random(6 * 16, 8), bl = random(6, 9);
  mil::Builder b;
  const auto x = b.input("latent", DType::F32, {1, 1, 8});
  const auto t = b.transpose(x, {0, 2, 1}, {1, 8, 1});
  // One input step with kernel 4 gives the stated output length 4. The tensor side below calls
  // conv_transpose1d with the same 2 and 8.
  const auto up = b.conv_transpose1d(t, b.weight(wt, {8, 1, 4}), b.weight(bt, {8}), 2, 8, {1, 8, 4});
  // Length 4 with kernel 3 and no padding gives length 2.
  const auto c = b.conv1d(up, b.weight(wc, {4, 8, 3}), b.weight(bc, {4}), 1, {1, 4, 2});
  const auto e = b.elu(c);
  // The last two steps followed by the first two, concatenated on channels: [1,16,2] reshaped to
  // [1,2,16]. The reference uses narrow and cat in the same order.
  const auto tail = b.slice_tail(up, 2, 2, {1, 8, 2});
  const auto head = b.slice(up, {0, 0, 0}, {1, 8, 2}, {1, 8, 2});
  const auto cat = b.concat({tail, head}, 1, {1, 16, 2});
  const auto r = b.reshape(cat, {1, 2, 16});
  const auto ln = b.layer_norm(r, b.weight(gamma, {16}), b.weight(beta, {16}), 1e-5f);
  const auto lin = b.linear(ln, b.weight(wl, {6, 16}), b.weight(bl, {6}), {1, 2, 6});
  const auto s = b.silu(b.gelu_exact(lin));
  // The `true` multiplies s by its own transpose, giving [1,2,2]. The reference computes S times
  // S.t().
  const auto sm = b.softmax(b.matmul(s, s, true, {1, 2, 2}), -1);
  // pcm = -(sm - sm*sm).
  const auto out = b.neg(b.sub(sm, b.mul(sm, sm, {1, 2, 2}), {1, 2, 2}));
  // The elu result branches off early as a second output, so the early convolutions are checked on
  // their own as well as through the tail.
  const auto m = load(std::move(b), {b.alias(out, "pcm"), b.alias(e, "e_out")}, dir.path(), "every-op");

  // The session creates the latent input array with this shape and binds no buffers.
  const InputShape creates[] = {{"latent", {1, 1, 8}}};
  auto session = m.session(creates, {}).value();
  const InputValues in[] = {{"latent", latent}};
  auto got = m.predict(session, in);
  ASSERT_TRUE(got) << got.error();

  // The same computation on the tensor library, step for step. The transpose is made contiguous
  // before the convolution.
  const Tensor X = T(latent, {1, 1, 8}).transpose(1, 2).value().contiguous().value();
  const Tensor Bt = T(bt, {8}), Bc = T(bc, {4});
  const Tensor U = tensor::conv_transpose1d(X, T(wt, {8, 1, 4}), &Bt, {2, 8}).value();
  const Tensor C = tensor::conv1d(U, T(wc, {4, 8, 3}), &Bc, {}).value();
  const Tensor E = C.elu(1.0f).value();
  const Tensor tails[] = {U.narrow(2, 2, 2).value(), U.narrow(2, 0, 2).value()};
  const Tensor R = tensor::cat(tails, 1).value().reshape({1, 2, 16}).value();
  const Tensor LN = tensor::layer_norm(R, T(gamma, {16}), T(beta, {16}), 1e-5f).value();
  const Tensor Bl = T(bl, {6});
  const Tensor S = tensor::linear(LN, T(wl, {6, 16}), &Bl).value().gelu_erf().value().silu().value();
  const Tensor SM = tensor::softmax_last_dim(S.matmul(S.t().value()).value()).value();
  const Tensor OUT = SM.sub(SM.mul(SM).value()).value().neg().value();

  auto near = [](const std::vector<float>& got_v, const std::vector<float>& want_v) {
    ASSERT_EQ(got_v.size(), want_v.size());
    for (size_t i = 0; i < got_v.size(); ++i)
      EXPECT_NEAR(got_v[i], want_v[i], 1e-5f * std::max(1.0f, std::abs(want_v[i]))) << i;
  };
  near(got->at("e_out"), E.to_vec());
  near(got->at("pcm"), OUT.to_vec());
}

// A float16 graph with a weight-file matrix: inputs and weights round to half,
// the product runs in f32 and the output rounds once, as the same product on
// the tensor library does.
TEST(ExportedGraph, Float16WeightsFromTheWeightFile) {
  const TempDir dir;
  const ScopedEnv tmpdir("TMPDIR", dir.make_dir("tmp"));  // the compiler's scratch copies go with it
  const size_t d = 64;
  auto w = random(d * d, 11, 0.1f), x = random(2 * d, 12), bias = random(d, 13);
  mil::Builder b;
  // Weights are stored as half, so the reference below rounds w and bias the same way.
  b.weight_dtype = DType::F16;
  const auto in = b.input("emb", DType::F16, {1, 2, d});
  const auto y = b.linear(in, b.weight(w, {d, d}), b.weight(bias, {d}), {1, 2, d});
  const auto m = load(std::move(b), {b.alias(y, "out")}, dir.path(), "flow-like");
  // The input type comes from the compiled model's description, as recorded by Model::load.
  EXPECT_EQ(m.input_types().at("emb"), coreml::ArrayDataType::Float16);

  // Rounds each value to the nearest half and back to float.
  auto round = [](std::vector<float> v) {
    for (auto& f : v) f = tensor::f16_to_f32(tensor::f32_to_f16(f));
    return v;
  };
  const InputShape creates[] = {{"emb", {1, 2, d}}};
  auto session = m.session(creates, {}).value();
  const InputValues values[] = {{"emb", x}};
  auto got = m.predict(session, values);
  ASSERT_TRUE(got) << got.error();
  const Tensor B = T(round(bias), {d});
  const auto want = round(tensor::linear(T(round(x), {1, 2, d}), T(round(w), {d, d}), &B).value().to_vec());
  // Exact equality: both sides start from the same half-rounded inputs and round the f32 product
  // once.
  EXPECT_EQ(got->at("out"), want);
}

}  // namespace
}  // namespace vtts_coreml::run
