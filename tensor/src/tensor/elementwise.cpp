// Element-wise operations: unary maps, binary maps with broadcasting.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tensor/detail/erf_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/strided.hpp"
#include "tensor/tensor.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

// Contiguous runs at least this long are split over the pool.
constexpr size_t kParallelElems = 1 << 16;
constexpr size_t kGrain = 1 << 14;

// erf takes 3-15 ns an element through the library, about 2 through the
// vector kernel: a row of 4096 is worth splitting only the slow way.
constexpr size_t kErfParallelElems = 1 << 11;
constexpr size_t kErfGrain = 1 << 10;
constexpr size_t kErfVecParallelElems = 1 << 14;
constexpr size_t kErfVecGrain = 1 << 13;

// out[i] = post(x[i], erf(pre(x[i]))) with erf through the erf kernel (the
// library's bits), in runs that stay in the first-level cache.
template <class Pre, class Post>
Result<Tensor> map_erf(const Tensor& x, Pre pre, Post post) {
  if (!x.is_contiguous())
    return map_unary(x, [&](float v) { return post(v, std::erf(pre(v))); }, kErfParallelElems, kErfGrain);
  TENSOR_TRY(Tensor out, Tensor::empty(x.shape()));
  const size_t n = x.elem_count();
  if (n == 0) return out;
  const float* p = x.data();
  float* o = out.mutable_data();
  const detail::ErfFn erf_fn = detail::erf_kernels().erf;
  auto body = [&](size_t b, size_t e) {
    constexpr size_t kRun = 256;
    float u[kRun];
    for (size_t r0 = b; r0 < e; r0 += kRun) {
      const size_t m = std::min(kRun, e - r0);
      for (size_t i = 0; i < m; ++i) u[i] = pre(p[r0 + i]);
      erf_fn(u, u, m);
      for (size_t i = 0; i < m; ++i) o[r0 + i] = post(p[r0 + i], u[i]);
    }
  };
  if (n >= kErfVecParallelElems) parallel_for_range(n, kErfVecGrain, body);
  else body(0, n);
  return out;
}

template <class F>
Result<Tensor> map_unary(const Tensor& x, F f, size_t parallel_elems = kParallelElems, size_t grain = kGrain) {
  TENSOR_TRY(Tensor out, Tensor::empty(x.shape()));
  const size_t n = x.elem_count();
  if (n == 0) return out;
  float* o = out.mutable_data();
  if (x.is_contiguous()) {
    const float* p = x.data();
    auto body = [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) o[i] = f(p[i]);
    };
    if (n >= parallel_elems) parallel_for_range(n, grain, body);
    else body(0, n);
    return out;
  }
  const float* p = x.data();
  auto w = detail::make_walk<1>(x.shape().dims(), {x.strides()});
  float* dst = o;
  detail::walk(w, [&](const std::array<int64_t, 1>& base, const std::array<int64_t, 1>& st, size_t m) {
    const float* q = p + base[0];
    for (size_t i = 0; i < m; ++i) dst[i] = f(q[static_cast<int64_t>(i) * st[0]]);
    dst += m;
  });
  return out;
}

template <class F>
Result<Tensor> map_binary(const Tensor& a, const Tensor& b, const Shape& shape, F f) {
  TENSOR_TRY(Tensor av, a.broadcast_as(shape));
  TENSOR_TRY(Tensor bv, b.broadcast_as(shape));
  TENSOR_TRY(Tensor out, Tensor::empty(shape));
  const size_t n = out.elem_count();
  if (n == 0) return out;
  float* o = out.mutable_data();
  const float* pa = av.data();
  const float* pb = bv.data();
  if (av.is_contiguous() && bv.is_contiguous()) {
    auto body = [&](size_t s, size_t e) {
      for (size_t i = s; i < e; ++i) o[i] = f(pa[i], pb[i]);
    };
    if (n >= kParallelElems) parallel_for_range(n, kGrain, body);
    else body(0, n);
    return out;
  }
  auto w = detail::make_walk<2>(shape.dims(), {av.strides(), bv.strides()});
  float* dst = o;
  detail::walk(w, [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& st, size_t m) {
    const float* qa = pa + base[0];
    const float* qb = pb + base[1];
    if (st[0] == 1 && st[1] == 1) {
      for (size_t i = 0; i < m; ++i) dst[i] = f(qa[i], qb[i]);
    } else if (st[0] == 1 && st[1] == 0) {
      const float vb = qb[0];
      for (size_t i = 0; i < m; ++i) dst[i] = f(qa[i], vb);
    } else if (st[0] == 0 && st[1] == 1) {
      const float va = qa[0];
      for (size_t i = 0; i < m; ++i) dst[i] = f(va, qb[i]);
    } else {
      for (size_t i = 0; i < m; ++i)
        dst[i] = f(qa[static_cast<int64_t>(i) * st[0]], qb[static_cast<int64_t>(i) * st[1]]);
    }
    dst += m;
  });
  return out;
}

template <class F>
Result<Tensor> same_shape(const Tensor& a, const Tensor& b, std::string_view op, F f) {
  if (!(a.shape() == b.shape()))
    return fail(fmt::format("{}: shapes {} and {} differ", op, a.shape().to_string(), b.shape().to_string()));
  return map_binary(a, b, a.shape(), f);
}

template <class F>
Result<Tensor> broadcast(const Tensor& a, const Tensor& b, std::string_view op, F f) {
  auto shape = broadcast_shapes(a.shape(), b.shape());
  if (!shape) return std::unexpected(shape.error().context(std::string(op)));
  return map_binary(a, b, *shape, f);
}

constexpr auto kAdd = [](float x, float y) { return x + y; };
constexpr auto kSub = [](float x, float y) { return x - y; };
constexpr auto kMul = [](float x, float y) { return x * y; };
constexpr auto kDiv = [](float x, float y) { return x / y; };

}  // namespace

Result<Tensor> Tensor::add(const Tensor& o) const { return same_shape(*this, o, "add", kAdd); }
Result<Tensor> Tensor::sub(const Tensor& o) const { return same_shape(*this, o, "sub", kSub); }
Result<Tensor> Tensor::mul(const Tensor& o) const { return same_shape(*this, o, "mul", kMul); }
Result<Tensor> Tensor::div(const Tensor& o) const { return same_shape(*this, o, "div", kDiv); }
Result<Tensor> Tensor::broadcast_add(const Tensor& o) const { return broadcast(*this, o, "broadcast_add", kAdd); }
Result<Tensor> Tensor::broadcast_sub(const Tensor& o) const { return broadcast(*this, o, "broadcast_sub", kSub); }
Result<Tensor> Tensor::broadcast_mul(const Tensor& o) const { return broadcast(*this, o, "broadcast_mul", kMul); }
Result<Tensor> Tensor::broadcast_div(const Tensor& o) const { return broadcast(*this, o, "broadcast_div", kDiv); }

Result<Tensor> Tensor::affine(float m, float a) const {
  return map_unary(*this, [m, a](float x) {
    const float p = x * m;
    return p + a;
  });
}
Result<Tensor> Tensor::add_scalar(float v) const { return map_unary(*this, [v](float x) { return x + v; }); }
Result<Tensor> Tensor::mul_scalar(float v) const { return map_unary(*this, [v](float x) { return x * v; }); }
Result<Tensor> Tensor::neg() const { return map_unary(*this, [](float x) { return -x; }); }
Result<Tensor> Tensor::sqr() const { return map_unary(*this, [](float x) { return x * x; }); }
Result<Tensor> Tensor::sqrt() const { return map_unary(*this, [](float x) { return std::sqrt(x); }); }
Result<Tensor> Tensor::rsqrt() const { return map_unary(*this, [](float x) { return 1.0f / std::sqrt(x); }); }
Result<Tensor> Tensor::recip() const { return map_unary(*this, [](float x) { return 1.0f / x; }); }
Result<Tensor> Tensor::exp() const { return map_unary(*this, [](float x) { return std::exp(x); }); }
Result<Tensor> Tensor::sigmoid() const {
  return map_unary(*this, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}
Result<Tensor> Tensor::silu() const {
  return map_unary(*this, [](float x) { return x / (1.0f + std::exp(-x)); });
}
// One exponential on every machine (detail/elu_kernels.hpp), vectorised.
Result<Tensor> Tensor::elu(float alpha) const {
  TENSOR_TRY(Tensor x, contiguous());
  TENSOR_TRY(Tensor out, Tensor::empty(shape()));
  const size_t n = elem_count();
  if (n == 0) return out;
  const detail::EluFn kernel = detail::kernels().elu;
  const float* p = x.data();
  float* o = out.mutable_data();
  auto body = [&](size_t b, size_t e) { kernel(p + b, o + b, e - b, alpha); };
  // Split from smaller sizes than the other maps: a codec frame's activations
  // (12k-123k samples between its convolutions) ran on one thread otherwise,
  // and 8k samples are still a few microseconds of work.
  constexpr size_t kEluParallelElems = size_t{1} << 14, kEluGrain = size_t{1} << 13;
  if (n >= kEluParallelElems) parallel_for_range(n, kEluGrain, body);
  else body(0, n);
  return out;
}
Result<Tensor> Tensor::erf() const {
  return map_erf(*this, [](float x) { return x; }, [](float, float e) { return e; });
}
Result<Tensor> Tensor::gelu_erf() const {
  constexpr float kInvSqrt2 = 0.70710678118654752440f;
  return map_erf(
      *this, [](float x) { return x * kInvSqrt2; }, [](float x, float e) { return 0.5f * x * (1.0f + e); });
}
Result<Tensor> Tensor::tanh() const { return map_unary(*this, [](float x) { return std::tanh(x); }); }
Result<Tensor> Tensor::cos() const { return map_unary(*this, [](float x) { return std::cos(x); }); }
Result<Tensor> Tensor::sin() const { return map_unary(*this, [](float x) { return std::sin(x); }); }

}  // namespace tensor
