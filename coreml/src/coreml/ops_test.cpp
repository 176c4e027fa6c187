// Every operation on tiny graphs against hand-computed values (the format's
// worked cases) and, for the heavy ones, against the tensor library.
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "coreml/model.hpp"
#include "coreml/testing/graph.hpp"
#include "tensor/half.hpp"
#include "tensor/ops.hpp"

namespace coreml {
namespace {

using testing::Graph;
using F = ElemType;

// Fills a new dense array in row-major order from v; float16 elements go through f32_to_f16,
// others are stored as float. value() throws if create fails, which fails the test.
MultiArray array_of(const std::vector<float>& v, std::vector<int64_t> shape, ArrayDataType t = ArrayDataType::Float32) {
  auto a = MultiArray::create(shape, t).value();
  for (size_t i = 0; i < v.size(); ++i) {
    if (t == ArrayDataType::Float16)
      static_cast<uint16_t*>(a.data_pointer())[i] = tensor::f32_to_f16(v[i]);
    else
      static_cast<float*>(a.data_pointer())[i] = v[i];
  }
  return a;
}

// Reads every element back as f32 assuming the dense layout create gives; float16 halves are
// widened with f16_to_f32.
std::vector<float> values_of(const MultiArray& a) {
  std::vector<float> v(static_cast<size_t>(a.count()));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = a.data_type() == ArrayDataType::Float16 ? tensor::f16_to_f32(static_cast<const uint16_t*>(a.data_pointer())[i])
                                                   : static_cast<const float*>(a.data_pointer())[i];
  return v;
}

// Runs a graph whose inputs are given in declaration order; returns its first output.
Result<MultiArray> run(Graph& g, const std::vector<std::vector<float>>& inputs) {
  // Default configuration; inputs are paired with spec().inputs by position and built with the
  // declared shape and type.
  auto m = Model::from_spec(g.spec(), {});
  if (!m) return std::unexpected(m.error());
  std::map<std::string, MultiArray, std::less<>> feats;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& d = g.spec().inputs[i];
    feats.emplace(d.name, array_of(inputs[i], d.shape, d.type));
  }
  FeatureProvider p(std::move(feats));
  // A fresh provider per call, so each run also plans a fresh execution state.
  auto out = m->predict(p);
  if (!out) return std::unexpected(out.error());
  // at throws if the first described output is missing from the result.
  return out->at(g.spec().outputs[0].name);
}

// The tolerance is relative with an absolute floor of 1e-6: for want 2.99595 it is about 3e-6, for
// want 0 it is 1e-6.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float rel = 1e-6f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], std::max(1e-6f, std::abs(want[i]) * rel)) << "index " << i;
}

// One graph per case: x is an input, the rest are constants made by `build`.
struct Case {
  const char* what;
  std::vector<float> x;
  // x_shape is the declared input shape; want_shape is compared with MultiArray::shape, hence
  // int64_t.
  std::vector<size_t> x_shape;
  // Receives the graph and the input's name and returns the name of the value exposed as the
  // output.
  std::function<std::string(Graph&, const std::string& x)> build;
  std::vector<float> want;
  std::vector<int64_t> want_shape;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh graph per case with the input always named x and typed f32, so values built for one
    // case never appear in another.
    Graph g;
    const auto x = g.input("x", F::F32, c.x_shape);
    g.output(c.build(g, x));
    auto out = run(g, {c.x});
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(out->shape(), c.want_shape);
    expect_near(values_of(*out), c.want);
  }
}

TEST(Ops, ActivationsAndNormalisation) {
  // g7 covers both signs and zero. Worked values: exact gelu(1) = 1 * Phi(1) = 0.841344746 with
  // Phi the standard normal CDF; silu(1) = 1 / (1 + e^-1) = 0.731058579; elu(-1) = e^-1 - 1 =
  // -0.632120559; the first term of softmax {1,2,3} is e / (e + e^2 + e^3) = 0.0900305732.
  const std::vector<float> g7 = {-3, -1, -0.5f, 0, 0.5f, 1, 3};
  // Softmax of {0, -10000} is {1, 0} because e^-10000 underflows to 0 in f32. Along axis 0 of the
  // [3,2] array column 0 holds {1,2,3} and gets the values above, while the all-zero column 1
  // gives 1/3 each. The gelu case without a mode expects the EXACT value.
  run_cases({
      {"gelu exact", g7, {7}, [](Graph& g, auto x) { return g.op("gelu", {{"x", {x}}, {"mode", {g.str("EXACT")}}}, F::F32, {7}); },
       {-0.00404969409f, -0.158655254f, -0.154268769f, 0, 0.345731231f, 0.841344746f, 2.99595031f}, {7}},
      {"gelu default mode", {1}, {1}, [](Graph& g, auto x) { return g.op("gelu", {{"x", {x}}}, F::F32, {1}); }, {0.841344746f}, {1}},
      {"gelu tanh", {1}, {1},
       [](Graph& g, auto x) { return g.op("gelu", {{"x", {x}}, {"mode", {g.str("TANH_APPROXIMATION")}}}, F::F32, {1}); },
       {0.841191991f}, {1}},
      {"silu", {-2, -1, 0, 1, 2}, {5}, [](Graph& g, auto x) { return g.op("silu", {{"x", {x}}}, F::F32, {5}); },
       {-0.238405844f, -0.268941421f, 0, 0.731058579f, 1.76159416f}, {5}},
      {"elu", {-2, -1, 0, 1}, {4},
       [](Graph& g, auto x) { return g.op("elu", {{"x", {x}}, {"alpha", {g.floats({1}, {})}}}, F::F32, {4}); },
       {-0.864664717f, -0.632120559f, 0, 1}, {4}},
      {"softmax", {1, 2, 3}, {3},
       [](Graph& g, auto x) { return g.op("softmax", {{"x", {x}}, {"axis", {g.scalar_int(-1)}}}, F::F32, {3}); },
       {0.0900305732f, 0.244728471f, 0.665240956f}, {3}},
      {"softmax masked term", {0, -10000}, {2}, [](Graph& g, auto x) { return g.op("softmax", {{"x", {x}}}, F::F32, {2}); },
       {1, 0}, {2}},
      {"softmax along axis 0", {1, 0, 2, 0, 3, 0}, {3, 2},
       [](Graph& g, auto x) { return g.op("softmax", {{"x", {x}}, {"axis", {g.scalar_int(0)}}}, F::F32, {3, 2}); },
       {0.0900305732f, 1 / 3.f, 0.244728471f, 1 / 3.f, 0.665240956f, 1 / 3.f}, {3, 2}},
      {"layer_norm eps 0", {1, 2, 3, 4}, {4},
       [](Graph& g, auto x) {
         // Mean 2.5 and variance 1.25, so the first term is (1 - 2.5) / sqrt(1.25) = -1.34164079;
         // with epsilon 0 nothing shrinks it.
         return g.op("layer_norm", {{"x", {x}}, {"axes", {g.ints({-1})}}, {"epsilon", {g.floats({0}, {})}}}, F::F32, {4});
       },
       {-1.34164079f, -0.447213595f, 0.447213595f, 1.34164079f}, {4}},
      {"layer_norm gamma beta", {1, 2, 3, 4}, {4},
       [](Graph& g, auto x) {
         // gamma doubles the second term, -0.447 * 2 = -0.894, and beta shifts the last, 1.342 + 1
         // = 2.342; epsilon 1e-5 added to the variance makes every magnitude slightly smaller than
         // in the epsilon-0 case.
         return g.op("layer_norm",
                     {{"x", {x}}, {"axes", {g.ints({-1})}}, {"gamma", {g.floats({1, 2, 1, 1}, {4})}},
                      {"beta", {g.floats({0, 0, 0, 1}, {4})}}, {"epsilon", {g.floats({1e-5f}, {})}}},
                     F::F32, {4});
       },
       {-1.34163542f, -0.894423613f, 0.447211807f, 2.34163542f}, {4}},
      {"layer_norm zero variance", {5, 5, 5}, {3},
       [](Graph& g, auto x) {
         // Equal elements give zero deviations, so only beta remains, 0.5 each.
         return g.op("layer_norm", {{"x", {x}}, {"beta", {g.floats({0.5f, 0.5f, 0.5f}, {3})}}}, F::F32, {3});
       },
       {0.5f, 0.5f, 0.5f}, {3}},
  });
}

TEST(Ops, ProductsAndBroadcasting) {
  // Worked: broadcasting aligns trailing axes, so [2,1] - [1,3] becomes [2,3] with row 0 = 1 -
  // {1,2,3} = {0,-1,-2}. In the batched matmul the batch axes [2,1] and [2] broadcast to [2,2]:
  // x's identity and twice-identity blocks each multiply y's two [2,1] columns {1,2} and {3,4}.
  run_cases({
      {"linear", {1, 2, 3}, {1, 3},
       [](Graph& g, auto x) {
         // Weight rows are output features: x·(1,0,0) + 10 = 11 and x·(0,1,1) + 20 = 25.
         return g.op("linear", {{"x", {x}}, {"weight", {g.floats({1, 0, 0, 0, 1, 1}, {2, 3})}}, {"bias", {g.floats({10, 20}, {2})}}},
                     F::F32, {1, 2});
       },
       {11, 25}, {1, 2}},
      {"matmul", {1, 2, 3, 4}, {2, 2},
       [](Graph& g, auto x) { return g.op("matmul", {{"x", {x}}, {"y", {g.floats({5, 6, 7, 8}, {2, 2})}}}, F::F32, {2, 2}); },
       {19, 22, 43, 50}, {2, 2}},
      {"matmul transpose_y", {1, 2, 3, 4}, {2, 2},
       [](Graph& g, auto x) {
         // With y transposed the first row is 1*5 + 2*6 = 17 and 1*7 + 2*8 = 23.
         return g.op("matmul", {{"x", {x}}, {"y", {g.floats({5, 6, 7, 8}, {2, 2})}}, {"transpose_y", {g.boolean(true)}}},
                     F::F32, {2, 2});
       },
       {17, 23, 39, 53}, {2, 2}},
      {"matmul transpose_x", {1, 2, 3, 4}, {2, 2},
       [](Graph& g, auto x) {
         // With x transposed its first row is (1,3): 1*5 + 3*7 = 26 and 1*6 + 3*8 = 30.
         return g.op("matmul", {{"x", {x}}, {"y", {g.floats({5, 6, 7, 8}, {2, 2})}}, {"transpose_x", {g.boolean(true)}}},
                     F::F32, {2, 2});
       },
       {26, 30, 38, 44}, {2, 2}},
      {"matmul rank-1 x", {1, 2}, {2},
       [](Graph& g, auto x) { return g.op("matmul", {{"x", {x}}, {"y", {g.floats({5, 6, 7, 8}, {2, 2})}}}, F::F32, {2}); },
       {19, 22}, {2}},
      {"matmul broadcast batch [2,1,2,2] x [2,2,1]", {1, 0, 0, 1, 2, 0, 0, 2}, {2, 1, 2, 2},
       [](Graph& g, auto x) { return g.op("matmul", {{"x", {x}}, {"y", {g.floats({1, 2, 3, 4}, {2, 2, 1})}}}, F::F32, {2, 2, 2, 1}); },
       {1, 2, 3, 4, 2, 4, 6, 8}, {2, 2, 2, 1}},
      {"add [2,3] + [3]", {1, 2, 3, 4, 5, 6}, {2, 3},
       [](Graph& g, auto x) { return g.op("add", {{"x", {x}}, {"y", {g.floats({10, 20, 30}, {3})}}}, F::F32, {2, 3}); },
       {11, 22, 33, 14, 25, 36}, {2, 3}},
      {"sub [2,1] - [1,3] grows both", {1, 2}, {2, 1},
       [](Graph& g, auto x) { return g.op("sub", {{"x", {x}}, {"y", {g.floats({1, 2, 3}, {1, 3})}}}, F::F32, {2, 3}); },
       {0, -1, -2, 1, 0, -1}, {2, 3}},
      {"mul by a rank-0 scalar", {1, -2, 3}, {3},
       [](Graph& g, auto x) { return g.op("mul", {{"x", {x}}, {"y", {g.floats({-1}, {})}}}, F::F32, {3}); },
       {-1, 2, -3}, {3}},
      {"mul [3] * [2,1,3] adds a leading axis", {1, 2, 3}, {3},
       [](Graph& g, auto x) { return g.op("mul", {{"x", {x}}, {"y", {g.floats({1, 1, 1, 2, 2, 2}, {2, 1, 3})}}}, F::F32, {2, 1, 3}); },
       {1, 2, 3, 2, 4, 6}, {2, 1, 3}},
  });
}

// n consecutive floats starting at from: iota(4, -1) is {-1, 0, 1, 2}.
std::vector<float> iota(size_t n, float from = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(Ops, ShapesSlicesAndConcat) {
  // x10 holds 0..9 and is read as [2,5] by the slice cases: row 0 is 0..4, row 1 is 5..9.
  const auto x10 = iota(10);
  // Builds a slice_by_index op; masks are given by input name, and the stride input is added only
  // when non-empty.
  auto slice = [](std::vector<int32_t> b, std::vector<int32_t> e, std::vector<size_t> shape,
                  std::vector<std::pair<std::string, std::vector<bool>>> masks = {}, std::vector<int32_t> stride = {}) {
    // Captures by copy because the returned builder runs after slice has returned.
    return [=](Graph& g, const std::string& x) {
      std::vector<std::pair<std::string, std::vector<std::string>>> in = {{"x", {x}}, {"begin", {g.ints(b)}}, {"end", {g.ints(e)}}};
      for (const auto& [name, m] : masks) in.push_back({name, {g.bools(m)}});
      if (!stride.empty()) in.push_back({"stride", {g.ints(stride)}});
      return g.op("slice_by_index", in, F::F32, shape);
    };
  };
  // Worked slices on [2,5]: begin -2 on axis 1 counts from the end, 5 - 2 = 3, giving columns 3
  // and 4, {3,4,8,9}; begin -7 gives -2, clamped to 0, so columns 0 and 1, {0,1,5,6}; end 100
  // clamps to 5. The transpose with perm [2,0,1] sets out[i,j,k] = x[j,k,i], so out[0,0,:] is
  // {0,4,8}.
  run_cases({
      {"reshape with 0 and -1", iota(100), {2, 50},
       [](Graph& g, auto x) { return g.op("reshape", {{"x", {x}}, {"shape", {g.ints({1, 0, -1, 0})}}}, F::F32, {1, 1, 2, 50}); },
       iota(100), {1, 1, 2, 50}},
      {"transpose [2,3,4] perm [2,0,1]", iota(24), {2, 3, 4},
       [](Graph& g, auto x) { return g.op("transpose", {{"x", {x}}, {"perm", {g.ints({2, 0, 1})}}}, F::F32, {4, 2, 3}); },
       {0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21, 2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23}, {4, 2, 3}},
      {"slice negative begin with masks", x10, {2, 5},
       slice({0, -2}, {0, 0}, {2, 2}, {{"begin_mask", {true, false}}, {"end_mask", {true, true}}}), {3, 4, 8, 9}, {2, 2}},
      {"slice plain", x10, {2, 5}, slice({1, 1}, {2, 4}, {1, 3}), {6, 7, 8}, {1, 3}},
      {"slice end clamped", x10, {2, 5}, slice({0, 3}, {2, 100}, {2, 2}), {3, 4, 8, 9}, {2, 2}},
      {"slice begin clamped to 0", x10, {2, 5}, slice({0, -7}, {2, 2}, {2, 2}), {0, 1, 5, 6}, {2, 2}},
      {"slice squeeze", x10, {2, 5}, slice({1, 0}, {0, 0}, {5}, {{"end_mask", {false, true}}, {"squeeze_mask", {true, false}}}),
       {5, 6, 7, 8, 9}, {5}},
      {"slice stride 2", x10, {2, 5}, slice({0, 0}, {1, 5}, {1, 3}, {}, {1, 2}), {0, 2, 4}, {1, 3}},
      {"slice tail of the middle axis", iota(12), {2, 3, 2},
       slice({0, -1, 0}, {0, 0, 0}, {2, 1, 2}, {{"begin_mask", {true, false, true}}, {"end_mask", {true, true, true}}}),
       {4, 5, 10, 11}, {2, 1, 2}},
      {"slice negative stride reverses", iota(4), {4},
       slice({0}, {0}, {4}, {{"begin_mask", {true}}, {"end_mask", {true}}}, {-1}), {3, 2, 1, 0}, {4}},
      {"concat axis 0 interleaved", {1, 2, 3, 4, 5, 6}, {3, 2},
       [](Graph& g, auto x) {
         // Interleaving alternates one row of each value along axis 0: {1,2}, {7,8}, {3,4} and so
         // on.
         const auto b = g.floats({7, 8, 9, 10, 11, 12}, {3, 2});
         return g.op("concat", {{"values", {x, b}}, {"axis", {g.scalar_int(0)}}, {"interleave", {g.boolean(true)}}}, F::F32, {6, 2});
       },
       {1, 2, 7, 8, 3, 4, 9, 10, 5, 6, 11, 12}, {6, 2}},
      {"concat last axis", {1, 2, 3, 4}, {2, 2},
       [](Graph& g, auto x) {
         const auto b = g.floats({5, 6}, {2, 1});
         // The same value may appear twice; each output row is x's row, b's single element, then
         // x's row again.
         return g.op("concat", {{"values", {x, b, x}}, {"axis", {g.scalar_int(-1)}}}, F::F32, {2, 5});
       },
       {1, 2, 5, 1, 2, 3, 4, 6, 3, 4}, {2, 5}},
      {"concat axis 0", {1, 2}, {1, 2},
       [](Graph& g, auto x) {
         // The order of values sets the order along the axis: the constant's two rows come before
         // x's row.
         return g.op("concat", {{"values", {g.floats({5, 6, 7, 8}, {2, 2}), x}}, {"axis", {g.scalar_int(0)}}}, F::F32, {3, 2});
       },
       {5, 6, 7, 8, 1, 2}, {3, 2}},
  });
}

// conv1d / conv_transpose1d parameter sets as the builders pass them.
std::string conv(Graph& g, const char* type, const std::string& x, std::vector<float> w, std::vector<size_t> ws,
                 std::vector<float> bias, int stride, int dilation, std::vector<int32_t> pad, int groups,
                 std::vector<size_t> out, bool with_output_shape = false) {
  // Every conv gets explicit custom padding; out must have three sizes, all of them passed as
  // output_shape when asked.
  std::vector<std::pair<std::string, std::vector<std::string>>> in = {
      {"x", {x}},
      {"weight", {g.floats(std::move(w), ws)}},
      {"strides", {g.ints({stride})}},
      {"dilations", {g.ints({dilation})}},
      {"pad", {g.ints(pad)}},
      {"pad_type", {g.str("custom")}},
      {"groups", {g.scalar_int(groups)}}};
  // An empty bias vector leaves the bias input out.
  if (!bias.empty()) in.push_back({"bias", {g.floats(bias, {bias.size()})}});
  if (with_output_shape) in.push_back({"output_shape", {g.ints({int32_t(out[0]), int32_t(out[1]), int32_t(out[2])})}});
  return g.op(type, in, F::F32, out);
}

TEST(Ops, Convolutions) {
  // Worked: in the unflipped case t=0 is 1*1 + 2*0 + 3*(-1) = -2 from channel 0, plus 2*(0+1+0) =
  // 2 from channel 1, plus bias 1, giving 1. With pad {1,1} and stride 2 the padded row is
  // 0,1,2,3,4,5,0 and the pairs sum to 1, 5, 9; pad {1,0} drops only the trailing zero, which no
  // window reached. Dilation 2 takes x[t] + 10*x[t+2]: 1 + 30 = 31.
  run_cases({
      {"conv is not flipped", {1, 2, 3, 4, 0, 1, 0, 1}, {1, 2, 4},
       [](Graph& g, auto x) { return conv(g, "conv", x, {1, 0, -1, 2, 2, 2}, {1, 2, 3}, {1}, 1, 1, {0, 0}, 1, {1, 1, 2}); },
       {1, 3}, {1, 1, 2}},
      {"conv groups", {1, 2, 3, 4, 5, 6}, {1, 2, 3},
       [](Graph& g, auto x) { return conv(g, "conv", x, {1, 1, 1, -1}, {2, 1, 2}, {}, 1, 1, {0, 0}, 2, {1, 2, 2}); },
       {3, 5, -1, -1}, {1, 2, 2}},
      {"conv stride and pad", {1, 2, 3, 4, 5}, {1, 1, 5},
       [](Graph& g, auto x) { return conv(g, "conv", x, {1, 1}, {1, 1, 2}, {}, 2, 1, {1, 1}, 1, {1, 1, 3}); },
       {1, 5, 9}, {1, 1, 3}},
      {"conv uneven pad", {1, 2, 3, 4, 5}, {1, 1, 5},
       [](Graph& g, auto x) { return conv(g, "conv", x, {1, 1}, {1, 1, 2}, {}, 2, 1, {1, 0}, 1, {1, 1, 3}); },
       {1, 5, 9}, {1, 1, 3}},
      {"conv dilation", {1, 2, 3, 4, 5}, {1, 1, 5},
       [](Graph& g, auto x) { return conv(g, "conv", x, {1, 10}, {1, 1, 2}, {}, 1, 2, {0, 0}, 1, {1, 1, 3}); },
       {31, 42, 53}, {1, 1, 3}},
      {"conv_transpose stride 2", {1, 2, 3, 4}, {1, 2, 2},
       [](Graph& g, auto x) {
         // Each input step adds its value times the kernel at twice its index: channel 0 gives
         // {1,10,102,20,200} and channel 1 gives {3000,0,3997,0,-4}; the sum plus 0.5 is
         // {3001.5,10.5,4099.5,20.5,196.5}.
         return conv(g, "conv_transpose", x, {1, 10, 100, 1000, 0, -1}, {2, 1, 3}, {0.5f}, 2, 1, {0, 0}, 1, {1, 1, 5}, true);
       },
       {3001.5f, 10.5f, 4099.5f, 20.5f, 196.5f}, {1, 1, 5}},
      {"conv_transpose cropped", {1, 2, 3, 4}, {1, 2, 2},
       [](Graph& g, auto x) {
         // Padding {1,1} crops one element from each end of the 5-long result, leaving the middle
         // three. In the overlap-add case, windows starting at 0, 2 and 4 add 1, 2 and 3 over four
         // places each, giving {1,1,3,3,5,5,3,3}.
         return conv(g, "conv_transpose", x, {1, 10, 100, 1000, 0, -1}, {2, 1, 3}, {0.5f}, 2, 1, {1, 1}, 1, {1, 1, 3});
       },
       {10.5f, 4099.5f, 20.5f}, {1, 1, 3}},
      {"conv_transpose groups", {1, 2, 3, 4}, {1, 2, 2},
       [](Graph& g, auto x) { return conv(g, "conv_transpose", x, {1, -1, 10, 20}, {2, 1, 2}, {}, 2, 1, {0, 0}, 2, {1, 2, 4}, true); },
       {1, -1, 2, -2, 30, 60, 40, 80}, {1, 2, 4}},
      {"conv_transpose overlap-add", {1, 2, 3}, {1, 1, 3},
       [](Graph& g, auto x) { return conv(g, "conv_transpose", x, {1, 1, 1, 1}, {1, 1, 4}, {}, 2, 1, {0, 0}, 1, {1, 1, 8}); },
       {1, 1, 3, 3, 5, 5, 3, 3}, {1, 1, 8}},
  });
}

// The depthwise upsampling and a channel-mixing conv at a realistic size agree
// with the tensor library called directly.
TEST(Ops, ConvolutionsAgreeWithTensorLibrary) {
  // A fixed seed gives the same random weights on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  auto rnd = [&](size_t n) {
    std::vector<float> v(n);
    for (auto& f : v) f = nd(rng);
    return v;
  };
  // tu = (5 - 1) * 4 + 8 = 24 samples after upsampling; the unpadded 3-tap conv then leaves 22.
  const size_t c = 32, t = 5, k = 8, stride = 4;
  const auto xv = rnd(c * t), wt = rnd(c * k), wc = rnd(16 * c * 3), bc = rnd(16);
  Graph g;
  const auto x = g.input("x", F::F32, {1, c, t});
  // Groups equal to the channel count with weight [c,1,k] make the upsampling depthwise.
  const auto up = conv(g, "conv_transpose", x, wt, {c, 1, k}, {}, stride, 1, {0, 0}, static_cast<int>(c),
                       {1, c, (t - 1) * stride + k}, true);
  const size_t tu = (t - 1) * stride + k;
  g.output(conv(g, "conv", up, wc, {16, c, 3}, bc, 1, 1, {0, 0}, 1, {1, 16, tu - 2}));
  auto out = run(g, {xv});
  ASSERT_TRUE(out) << out.error().description;

  const auto X = tensor::Tensor::from_vec(xv, {1, c, t}).value();
  const auto Wt = tensor::Tensor::from_vec(wt, {c, 1, k}).value();
  const auto U = tensor::conv_transpose1d(X, Wt, nullptr, {stride, c}).value();
  const auto Wc = tensor::Tensor::from_vec(wc, {16, c, 3}).value();
  const auto Bc = tensor::Tensor::from_vec(bc, {16}).value();
  const auto Y = tensor::conv1d(U, Wc, &Bc, {}).value();
  // Exact equality, not expect_near.
  EXPECT_EQ(values_of(*out), Y.to_vec());  // same kernels: same bits
}

// Buffers kept from one prediction are rewritten by the next: every
// prediction of one provider equals a prediction of a fresh one.
TEST(Ops, RepeatedPredictionsMatchFreshOnes) {
  // The graph chains a padded conv, two conv_transposes and a concat, so the state keeps several
  // intermediate buffers: the conv pads 5 samples to 8 and gives 7; the transposes give (7 - 1) *
  // 2 + 3 = 15 and 15 - 1 - 2 = 12; the concat gives 27.
  Graph g;
  const auto x = g.input("x", F::F32, {1, 2, 5});
  const auto c = conv(g, "conv", x, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}, {0.5f, -0.5f}, 1, 1, {2, 1}, 1, {1, 2, 7});
  const auto up = conv(g, "conv_transpose", c, {1, -1, 2, 1, 0, 3}, {2, 1, 3}, {}, 2, 1, {0, 0}, 1, {1, 1, 15});
  const auto cropped = conv(g, "conv_transpose", c, {1, -1, 2, 1, 0, 3}, {2, 1, 3}, {}, 2, 1, {1, 2}, 1, {1, 1, 12});
  const auto both = g.op("concat", {{"values", {up, g.op("reshape", {{"x", {cropped}}, {"shape", {g.ints({1, 1, 12})}}}, F::F32, {1, 1, 12})}},
                                    {"axis", {g.scalar_int(2)}}}, F::F32, {1, 1, 27});
  g.output(both);
  auto m = Model::from_spec(g.spec(), {}).value();
  // The graph has one output, so the first map entry is that output.
  auto predict = [&](const FeatureProvider& p) { return values_of(m.predict(p).value().begin()->second); };
  // a holds 0..9 and b holds -4..5, so their predictions differ.
  const auto a = array_of(iota(10), {1, 2, 5}), b = array_of(iota(10, -4), {1, 2, 5});
  FeatureProvider kept({{"x", a}});
  const auto first = predict(kept);
  FeatureProvider other({{"x", b}});
  const auto fresh_b = predict(other);
  // switched plans its state with a's values first, then must give b's result once a's memory is
  // overwritten.
  FeatureProvider switched({{"x", a}});
  (void)predict(switched);
  // a is a handle, so kept and switched both see b's values now; the provider reads the array's
  // memory on every prediction.
  std::memcpy(a.data_pointer(), b.data_pointer(), 10 * sizeof(float));  // the provider sees the new contents
  EXPECT_EQ(predict(switched), fresh_b);
  // Guards against the equality above holding only because both inputs give the same output.
  EXPECT_NE(first, fresh_b);
}

TEST(Ops, Float16InputsAndOutputsRoundToNearestEven) {
  Graph g;
  const auto x = g.input("x", F::F16, {6});
  g.output(g.op("identity", {{"x", {x}}}, F::F16, {6}));
  // 65519 rounds down to 65504, 65520 and beyond overflow, 1 + 2^-11 ties to even (1).
  auto m = Model::from_spec(g.spec(), {}).value();
  // predict checks an input's shape but not its type, so an f32 array feeds the f16 input and is
  // read as f32 unchanged.
  auto in = MultiArray::create(std::vector<int64_t>{6}, ArrayDataType::Float32).value();  // given as f32
  // Besides the cases named above, -65520 checks overflow on the negative side and 0.1 a value
  // with no exact half.
  const float vals[] = {65519.f, 65520.f, 1e6f, 1.0f + 1.0f / 2048, -65520.f, 0.1f};
  std::memcpy(in.data_pointer(), vals, sizeof vals);
  // The model's f16 input takes any array; values are read as f32 and the f16
  // output rounds them.
  FeatureProvider p({{"x", in}});
  auto out = m.predict(p);
  ASSERT_TRUE(out) << out.error().description;
  const auto& a = out->at(g.spec().outputs[0].name);
  ASSERT_EQ(a.data_type(), ArrayDataType::Float16);
  const auto* h = static_cast<const uint16_t*>(a.data_pointer());
  EXPECT_EQ(h[0], 0x7bff);
  EXPECT_EQ(h[1], 0x7c00);
  EXPECT_EQ(h[2], 0x7c00);
  EXPECT_EQ(h[3], 0x3c00);
  EXPECT_EQ(h[4], 0xfc00);
  EXPECT_EQ(h[5], 0x2e66);
}

// A float16 program computes in f32: 2048 + 1 + 1 survives inside the program
// although 2049 has no half; only the output rounds.
TEST(Ops, Float16ProgramsComputeInFloat32) {
  // Halves in [2048, 4096) are 2 apart. Rounding after the first add would turn 2049 into 2048 by
  // ties to even and the result into 2048 again; computing in f32 keeps 2049 and gives 2050, which
  // is a half.
  Graph g;
  const auto x = g.input("x", F::F16, {1});
  const auto one = g.floats({1}, {}, F::F16);
  const auto a = g.op("add", {{"x", {x}}, {"y", {one}}}, F::F16, {1});
  g.output(g.op("add", {{"x", {a}}, {"y", {one}}}, F::F16, {1}));
  // 2048 is a half, so the f16 input holds it exactly.
  auto out = run(g, {{2048}});
  ASSERT_TRUE(out);
  EXPECT_EQ(values_of(*out), std::vector<float>{2050});
}

}  // namespace
}  // namespace coreml
