/*
 * Tests for Shape and Tensor: shape formatting, broadcasting and overflow checks, creation and
 * element access, and views that share storage versus copies that do not. slice_set is checked for
 * in-place writes into plain and strided targets, for leaving the target unchanged on every
 * refused input, and for reading an aliased source as it was before the write. Further tests cover
 * zeroed and reused storage (64-byte alignment, freed buffers returned only to same-size requests
 * even when freed on another thread), read-only borrowed storage, and reference counts of handles
 * copied across threads.
 */
#include "tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "tensor/detail/test_util.hpp"

namespace tensor {
namespace {

// Each value equals its row-major index. In shape (2, 3, 4), element (i, j, k) holds 12i + 4j + k,
// so the expected values below can be read off as positions.
std::vector<float> iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(Shape, FormatsAndBroadcasts) {
  EXPECT_EQ(Shape({2, 3}).to_string(), "[2, 3]");
  EXPECT_EQ(Shape().to_string(), "[]");
  // A rank-0 shape has one element; any axis of 0 makes the count 0.
  EXPECT_EQ(Shape().elem_count(), 1u);
  EXPECT_EQ(Shape({4, 0, 2}).elem_count(), 0u);
  EXPECT_EQ(broadcast_shapes(Shape{2, 1, 3}, Shape{4, 1}).value(), (Shape{2, 4, 3}));
  // Trailing axes 3 and 4 differ and neither is 1.
  EXPECT_FALSE(broadcast_shapes(Shape{2, 3}, Shape{4}).has_value());
  const size_t six[] = {1, 1, 1, 1, 1, 1};
  // Six axes, even all of size 1, are refused.
  EXPECT_FALSE(Shape::from(six).has_value());
  // An empty axis must not hide the overflow of the others (strides are int64).
  const std::vector<size_t> refused[] = {
      {size_t{1} << 40, size_t{1} << 40}, {0, size_t{1} << 40, size_t{1} << 40}, {size_t{1} << 40, 0, size_t{1} << 40},
      {size_t{1} << 63}, {0, size_t{1} << 32, size_t{1} << 31}};
  // Each list overflows int64 once its nonzero axes are multiplied, whether or not a zero axis is
  // present. For example 2^40 × 2^40 = 2^80, and 2^32 × 2^31 = 2^63 exceeds the int64 maximum. The
  // accepted lists reach at most 2^62.
  for (const auto& dims : refused) {
    auto s = Shape::from(dims);
    ASSERT_FALSE(s.has_value()) << s->to_string();
    EXPECT_NE(s.error().to_string().find("overflows"), std::string::npos);
  }
  const std::vector<size_t> accepted[] = {{0, size_t{1} << 31, size_t{1} << 31}, {size_t{1} << 62, 0}};
  for (const auto& dims : accepted) EXPECT_TRUE(Shape::from(dims).has_value());
}

TEST(Tensor, CreationAndAccess) {
  auto t = Tensor::from_vec(iota(6), Shape{2, 3}).value();
  EXPECT_EQ(t.shape(), (Shape{2, 3}));
  EXPECT_TRUE(t.is_contiguous());
  EXPECT_EQ(t.to_vec(), iota(6));
  EXPECT_FALSE(Tensor::from_vec(iota(5), Shape{2, 3}).has_value());
  EXPECT_EQ(Tensor::scalar(2.5f).item().value(), 2.5f);
  EXPECT_FALSE(t.item().has_value());
  auto z = Tensor::zeros(Shape{3, 0, 2}).value();
  EXPECT_EQ(z.elem_count(), 0u);
  EXPECT_TRUE(z.to_vec().empty());
  EXPECT_EQ(Tensor().shape(), (Shape{0}));
}

TEST(Tensor, ZerosAreZeroAndWritableAtEverySize) {
  // Below and above the size from which zeroed storage comes as fresh pages.
  for (size_t n : {size_t{1}, size_t{1000}, size_t{1} << 18, (size_t{1} << 20) + 3}) {
    SCOPED_TRACE(n);
    auto a = Tensor::zeros(Shape{n}).value();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
    auto* p = a.mutable_data();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + n, [](float v) { return v == 0.0f; }));
    // Marks both ends so that a reused buffer that had not been re-zeroed would show it.
    p[0] = 1.0f;
    p[n - 1] = 2.0f;
    // A buffer made after one was written and freed is zero again.
    a = Tensor();
    auto b = Tensor::zeros(Shape{n}).value();
    EXPECT_EQ(b.data()[0], 0.0f);
    EXPECT_EQ(b.data()[n - 1], 0.0f);
  }
}

TEST(Tensor, ViewsShareStorage) {
  auto t = Tensor::from_vec(iota(24), Shape{2, 3, 4}).value();
  auto n = t.narrow(2, 1, 2).value();
  EXPECT_TRUE(n.shares_storage_with(t));
  EXPECT_FALSE(n.is_contiguous());
  // Axis 2 from 1, length 2, keeps k = 1, 2 of each row: 1, 2, then 5, 6, and so on.
  EXPECT_EQ(n.to_vec(), (std::vector<float>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}));
  auto tr = t.transpose(0, 2).value();
  EXPECT_EQ(tr.shape(), (Shape{4, 3, 2}));
  // tr(3, 1, 1) is t(1, 1, 3) = 12 + 4 + 3 = 19.
  EXPECT_EQ(test::at(tr, {3, 1, 1}), 12 + 4 + 3);
  auto r = t.reshape(Shape{6, 4}).value();
  EXPECT_TRUE(r.shares_storage_with(t));
  auto rc = tr.reshape(Shape{24}).value();  // not contiguous: copied
  EXPECT_FALSE(rc.shares_storage_with(t));
  // Element 1 in row-major order is tr(0, 0, 1) = t(1, 0, 0) = 12.
  EXPECT_EQ(rc.to_vec()[1], 12.0f);
  auto b = Tensor::from_vec({1, 2, 3}, Shape{3}).value().broadcast_as(Shape{2, 3}).value();
  EXPECT_EQ(b.to_vec(), (std::vector<float>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(b.strides()[0], 0);
  auto u = t.unsqueeze(1).value();
  EXPECT_EQ(u.shape(), (Shape{2, 1, 3, 4}));
  EXPECT_EQ(u.squeeze(1).value().to_vec(), t.to_vec());
  auto c = t;  // a clone shares storage
  EXPECT_TRUE(c.shares_storage_with(t));
  EXPECT_TRUE(t.contiguous().value().shares_storage_with(t));
  EXPECT_FALSE(t.copy().value().shares_storage_with(t));
}

TEST(Tensor, ViewErrors) {
  auto t = Tensor::from_vec(iota(6), Shape{2, 3}).value();
  // Start 2 plus length 2 passes the axis size 3; the second call names an axis the tensor lacks;
  // squeeze(0) names an axis of size 2.
  EXPECT_FALSE(t.narrow(1, 2, 2).has_value());
  EXPECT_FALSE(t.narrow(5, 0, 1).has_value());
  EXPECT_FALSE(t.reshape(Shape{4}).has_value());
  EXPECT_FALSE(t.broadcast_as(Shape{3, 3}).has_value());
  EXPECT_FALSE(t.squeeze(0).has_value());
  EXPECT_TRUE(t.narrow(-1, 3, 0).has_value());  // empty range at the end
  auto e = t.dims3("forward");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "forward: expected a tensor of rank 3, got shape [2, 3]");
}

TEST(Tensor, SliceSetWritesInPlace) {
  auto buf = Tensor::zeros(Shape{1, 5, 2}).value();
  auto view = buf;  // shares
  auto src = Tensor::from_vec({1, 2, 3, 4}, Shape{1, 2, 2}).value();
  ASSERT_TRUE(buf.slice_set(src, 1, 3).has_value());
  // Axis 1 positions 3 and 4 are flat elements 6 to 9. The copy view sees them because it shares
  // the storage.
  EXPECT_EQ(view.to_vec(), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  // Into a strided target (a transposed view).
  auto m = Tensor::zeros(Shape{3, 2}).value();
  auto mt = m.t().value();  // (2, 3)
  // Column 2 of the (2, 3) view is row 2 of m, which holds flat elements 4 and 5.
  ASSERT_TRUE(mt.slice_set(Tensor::from_vec({7, 8}, Shape{2, 1}).value(), 1, 2).has_value());
  EXPECT_EQ(m.to_vec(), (std::vector<float>{0, 0, 0, 0, 7, 8}));
}

TEST(Tensor, SliceSetOverflowLeavesTargetUnchanged) {
  struct Case {
    const char* name;
    Shape src;
    int axis;
    size_t start;
  } cases[] = {
      {"one past the end", Shape{1, 3, 2}, 1, 3},
      {"start past the end", Shape{1, 1, 2}, 1, 6},
      {"other axis differs", Shape{1, 2, 3}, 1, 0},
      {"rank differs", Shape{2, 2}, 1, 0},
      {"bad axis", Shape{1, 1, 2}, 3, 0},
  };
  // Each case is refused; comparing the whole buffer before and after shows that no element was
  // written first. For one past the end: 3 + 3 = 6 > 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = test::random(Shape{1, 5, 2}, 1);
    const auto before = buf.to_vec();
    auto r = buf.slice_set(test::random(c.src, 2), c.axis, c.start);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(buf.to_vec(), before);
  }
}

TEST(Tensor, SliceSetFromAliasedSource) {
  auto t = Tensor::from_vec(iota(6), Shape{6}).value();
  ASSERT_TRUE(t.slice_set(t.narrow(0, 0, 4).value(), 0, 2).has_value());
  // Positions 2..5 receive the old 0, 1, 2, 3. A forward element-by-element copy reading its own
  // output would give 0, 1, 0, 1, 0, 1.
  EXPECT_EQ(t.to_vec(), (std::vector<float>{0, 1, 0, 1, 2, 3}));
}

TEST(Tensor, ReadOnlyStorageRefusesWrites) {
  static const float data[4] = {1, 2, 3, 4};
  auto st = Storage::borrow(nullptr, data, 4);
  auto t = Tensor::from_storage(st, 0, Shape{4}).value();
  EXPECT_FALSE(t.slice_set(Tensor::zeros(Shape{1}).value(), 0, 0).has_value());
  EXPECT_EQ(t.mutable_data(), nullptr);
  // Offset 1 plus 4 elements exceeds the 4 borrowed floats.
  EXPECT_FALSE(Tensor::from_storage(st, 1, Shape{4}).has_value());
}

// Freed buffers come back for the next tensor of their size, never while a
// tensor still holds them, and whichever thread frees them.
TEST(Storage, ReusesFreedBuffersOfTheirSizeOnly) {
  const float* first = nullptr;
  {
    auto t = Tensor::empty(Shape{1024}).value();
    first = t.data();
  }
  auto again = Tensor::empty(Shape{1024}).value();
  // The freed 1024-float buffer returns; a second request while again still holds it gets
  // different memory.
  EXPECT_EQ(again.data(), first);
  EXPECT_NE(Tensor::empty(Shape{1024}).value().data(), again.data());

  // Tensors of sizes around the cached limit (16384 floats) and past the
  // number of cached blocks, made on one thread and freed on another: the
  // live ones keep their values while the others are made and freed.
  const size_t sizes[] = {1, 7, 16, 1024, 1024, 3072, 16383, 16384, 16385, 40000};
  std::vector<Tensor> live;
  std::vector<Tensor> handed;
  // 30 tensors per round, each filled with round * 100 + i. Every third is kept; the rest are
  // freed on another thread and their buffers may be reused by later rounds.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(sizes) * 3; ++i) {
      const size_t n = sizes[i % std::size(sizes)];
      auto t = Tensor::empty(Shape{n}).value();
      std::fill_n(t.mutable_data(), n, static_cast<float>(round * 100 + static_cast<int>(i)));
      (i % 3 == 0 ? live : handed).push_back(std::move(t));
    }
    std::thread([&handed] { handed.clear(); }).join();
  }
  size_t i = 0;
  for (int round = 0; round < 3; ++round)
    for (size_t k = 0; k < std::size(sizes) * 3; k += 3, ++i) {
      const auto v = live[i].to_vec();
      const float want = static_cast<float>(round * 100 + static_cast<int>(k));
      EXPECT_TRUE(std::all_of(v.begin(), v.end(), [&](float x) { return x == want; })) << "tensor " << i;
    }
}

TEST(Tensor, HandlesCrossThreads) {
  auto t = test::random(Shape{64}, 3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([t] {
      for (int k = 0; k < 1000; ++k) {
        Tensor c = t;
        auto v = c.narrow(0, 1, 2).value();
        (void)v;
      }
    });
  for (auto& th : threads) th.join();
  // Each thread made 1000 copies and views; after the joins all have been released, so only t
  // remains.
  EXPECT_EQ(t.storage().use_count(), 1);
}

}  // namespace
}  // namespace tensor
