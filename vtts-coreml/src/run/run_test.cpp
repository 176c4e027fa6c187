// The model runtime layer: compile-once cache, sessions, row-wise input and
// output copies, half-float buffers bound into sessions.
#include "run/run.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/abandoned.hpp"
#include "coreml/testing/graph.hpp"
#include "coreml/testing/package_writer.hpp"
#include "tensor/half.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts_coreml::run {
namespace {

namespace fs = std::filesystem;
using coreml::ArrayDataType;
using coreml::ElemType;

using velmur::testing::TempDir;

// a_out = a (f32 [2, 3]); bs = b + s (f16 [2, 3]), s meant to be a bound Buf.
fs::path write_test_package(const fs::path& dir) {
  // Input a is f32 and b and s are f16, all [2, 3]. The two outputs appear in predict's results as
  // v_1 and v_2.
  coreml::testing::Graph g;
  const auto a = g.input("a", ElemType::F32, {2, 3});
  const auto b = g.input("b", ElemType::F16, {2, 3});
  const auto s = g.input("s", ElemType::F16, {2, 3});
  const auto a_out = g.op("identity", {{"x", {a}}}, ElemType::F32, {2, 3});
  const auto bs = g.op("add", {{"x", {b}}, {"y", {s}}}, ElemType::F16, {2, 3});
  g.output(a_out);
  g.output(bs);
  std::string weights;
  const fs::path pkg = dir / "graph.mlpackage";
  coreml::testing::write_package(pkg, coreml::testing::model_message(g.spec(), 4096, &weights), weights);
  return pkg;
}

// Strides come back as int64, so expected values are built the same way.
std::vector<int64_t> dims(std::initializer_list<int64_t> d) { return d; }

// Rows run along the last axis. In the three-axis case, 2 x 2 rows at strides (8, 4) start at 0,
// 4, 8 and 12.
TEST(RunOffsets, DenseLayoutsAreOneRunPaddedOnesOneRunPerRow) {
  struct Case {
    const char* what;
    std::vector<size_t> shape, strides, want;
  } cases[] = {
      {"dense", {2, 3}, {3, 1}, {0}},
      {"padded rows", {2, 3}, {4, 1}, {0, 4}},
      {"padded three axes", {2, 2, 3}, {8, 4, 1}, {0, 4, 8, 12}},
      {"one axis", {5}, {2}, {0}},
      {"scalar", {}, {}, {0}},
      {"strides missing", {2, 3}, {4}, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_offsets(c.shape, c.strides), c.want);
  }
  // Negative numbers read back as 0.
  EXPECT_EQ(sizes_of(dims({3, -2, 0})), (std::vector<size_t>{3, 0, 0}));
}

TEST(Buf, ShapesPaddingAndExtent) {
  auto one = Buf::create(std::vector<size_t>{3});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->pixel_buffer()->width(), 3u);
  EXPECT_EQ(one->pixel_buffer()->height(), 1u);
  EXPECT_EQ(one->pixel_buffer()->format(), 0x4C303068u);
  // Width is the last size and height the product of the others: 2 * 4 = 8.
  auto big = Buf::create(std::vector<size_t>{2, 4, 64});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->pixel_buffer()->width(), 64u);
  EXPECT_EQ(big->pixel_buffer()->height(), 8u);
  EXPECT_EQ(Buf::create(std::vector<size_t>{}).error(), "empty shape");
  // A zero size fails when the pixel buffer is created, and the runtime's code is passed through
  // in the message.
  EXPECT_EQ(Buf::create(std::vector<size_t>{2, 0}).error(), "CVPixelBufferCreate failed: -6681");

  // Rows of 3 halves padded to 64 bytes: strides (32, 1), extent (1 + 32 + 2) halves.
  auto padded = Buf::create(std::vector<size_t>{2, 3}).value();
  EXPECT_EQ(padded.array().strides(), dims({32, 1}));
  size_t seen = 0;
  bool zero = true;
  // The span covers exactly the extent, padding included, and create zero-fills it.
  padded.with_bytes_mut([&](std::span<std::byte> b) {
    seen = b.size();
    for (auto x : b) zero &= x == std::byte{0};
  });
  EXPECT_EQ(seen, 70u);
  EXPECT_TRUE(zero);

  // The stated example: shape (2, 3) with strides (4, 1) spans 14 bytes of float16.
  std::shared_ptr<coreml::PixelBuffer> pb;
  // Width 3 and height 2 with 8 bytes per row give strides (4, 1) in halves. A result of 0 means
  // success.
  ASSERT_EQ(coreml::PixelBuffer::create(3, 2, coreml::kPixelFormatOneComponent16Half, &pb, 8), 0);
  auto a = coreml::MultiArray::with_pixel_buffer(pb, dims({2, 3})).value();
  EXPECT_EQ(a.strides(), dims({4, 1}));
  // The extent is (1 * 4 + 2 + 1) halves = 7 halves = 14 bytes.
  EXPECT_EQ(byte_extent(a), 14u);
  auto* h = static_cast<uint16_t*>(a.data_pointer());
  // read_f32 skips the -1 at element 3, since it lies past the row's 3 elements.
  const float vals[] = {1, 2, 3, -1, 4, 5, 6};  // element 3 is padding
  for (size_t i = 0; i < 7; ++i) h[i] = tensor::f32_to_f16(vals[i]);
  EXPECT_EQ(read_f32(a), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// The extents are 4 and 6 bytes. Each copy moves 4 bytes, so only the first two halves change
// either way.
TEST(Buf, CopyFromCopiesTheSmallerExtent) {
  auto small = Buf::create(std::vector<size_t>{2}).value();
  auto large = Buf::create(std::vector<size_t>{3}).value();
  auto fill = [](Buf& b, std::vector<float> v) {
    b.with_bytes_mut([&](std::span<std::byte> bytes) {
      for (size_t i = 0; i < v.size(); ++i) {
        const uint16_t h = tensor::f32_to_f16(v[i]);
        // One-row buffers are dense, so half i sits at byte 2 * i.
        std::memcpy(bytes.data() + 2 * i, &h, 2);
      }
    });
  };
  fill(large, {1, 2, 3});
  fill(small, {7, 8});
  large.copy_from(small);
  EXPECT_EQ(read_f32(large.array()), (std::vector<float>{7, 8, 3}));
  fill(large, {4, 5, 6});
  small.copy_from(large);
  EXPECT_EQ(read_f32(small.array()), (std::vector<float>{4, 5}));
}

class RunModel : public ::testing::Test {
 protected:
  // The environment is process-wide, so TearDown restores TMPDIR or removes it.
  void SetUp() override {
    // Scratch of compiles outside a cache (run::compile) goes under the test's
    // own folder.
    fs::create_directory(dir_.path() / "tmp");
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    pkg_ = write_test_package(dir_.path());
    compiled_ = fs::path(pkg_).replace_extension("mlmodelc");
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  TempDir dir_;
  fs::path pkg_, compiled_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(RunModel, CompilesOnceAndRecordsInputTypes) {
  // The first call compiles and caches; the second finds the compiled path present.
  EXPECT_EQ(Model::precompile(pkg_, compiled_), true);
  EXPECT_EQ(Model::precompile(pkg_, compiled_), false);
  auto m = Model::load(pkg_, compiled_, true);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->model().compute_units(), coreml::ComputeUnits::CPUAndNeuralEngine);
  EXPECT_EQ(Model::load(pkg_, compiled_, false)->model().compute_units(), coreml::ComputeUnits::CPUOnly);
  const std::map<std::string, ArrayDataType> want = {
      {"a", ArrayDataType::Float32}, {"b", ArrayDataType::Float16}, {"s", ArrayDataType::Float16}};
  EXPECT_EQ(m->input_types(), want);
  // Nothing but the package and its compiled copy: no temporary folder left beside them.
  size_t entries = 0;
  // tmp holds redirected scratch and is not counted.
  for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.path().filename() != "tmp";
  EXPECT_EQ(entries, 2u);
}

// A process killed while compiling leaves its scratch beside the cache: every
// open removes such folders (their marker held by no one), never those of a
// live process.
TEST_F(RunModel, OpeningRemovesTheScratchOfKilledProcesses) {
  // Scratch folders use this prefix. live stays held for the whole test, like a running process.
  const base::NameForm form{".velmur-scratch-", ""};
  auto live = base::ClaimedFolder::create(dir_.path(), form);
  ASSERT_TRUE(live);
  dir_.write(live->path().filename() / "graph.mlmodelc" / "weights.f32", "live");
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache present" : "first compile");
    fs::path stale;
    {
      // killed is released at the end of this scope, leaving an unheld marker.
      auto killed = base::ClaimedFolder::create(dir_.path(), form);
      ASSERT_TRUE(killed);
      stale = killed->path();
      dir_.write(stale.filename() / "graph.mlmodelc" / "weights.f32", "stale");
    }  // its process gone: the marker stays, unlocked
    // The stale folder goes whether the call compiles (true) or finds the cache (false).
    EXPECT_EQ(Model::precompile(pkg_, compiled_), !cached);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live->path() / "graph.mlmodelc" / "weights.f32"));
  }
  // The compile's own scratch went with the rename into the cache.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.path().filename() != "tmp";
  EXPECT_EQ(entries, 3u);  // the package, its compiled copy and the live scratch
}

TEST_F(RunModel, PresentCompiledPathIsUsedAsIs) {
  // The package does not exist, so any success could only come from the compiled path.
  const fs::path missing = dir_.path() / "absent.mlpackage";
  for (const bool as_file : {false, true}) {
    SCOPED_TRACE(as_file ? "plain file" : "empty directory");
    const fs::path c = dir_.path() / (as_file ? "file.mlmodelc" : "dir.mlmodelc");
    if (as_file) std::ofstream(c) << "x";
    else fs::create_directory(c);
    // Anything at the compiled path, even a plain file, counts as cached, and loading reports the
    // runtime's error under that path.
    EXPECT_EQ(Model::precompile(missing, c), false);
    auto m = Model::load(missing, c, false);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with(c.string() + ": NSError { code: ")) << m.error();
  }
  // With neither path present, the compile step itself fails on the absent package.
  auto m = Model::load(missing, dir_.path() / "absent.mlmodelc", false);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("compileModelAtURL: NSError { code: 3, localizedDescription: \"")) << m.error();
  EXPECT_NE(m.error().find("Manifest.json: No such file or directory"), std::string::npos) << m.error();
}

// A cache that cannot be written leaves nothing at the compiled path, so the
// next load compiles again instead of failing on a half-written copy.
TEST_F(RunModel, FailedCachingLeavesNoCompiledPath) {
  // A plain file as the parent makes the cache directory impossible to create.
  std::ofstream(dir_.path() / "plain") << "x";
  const fs::path c = dir_.path() / "plain" / "graph.mlmodelc";
  auto r = Model::precompile(pkg_, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "caching " + c.string() + ": Not a directory");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(c, ec));
}

TEST_F(RunModel, PredictWritesRowsAndConvertsHalves) {
  auto m = Model::load(pkg_, compiled_, false).value();
  auto s_buf = Buf::create(std::vector<size_t>{2, 3}).value();
  const InputShape creates[] = {{"a", {2, 3}}, {"b", {2, 3}}};
  const BoundBuf binds[] = {{"s", &s_buf}};
  auto session = m.session(creates, binds);
  ASSERT_TRUE(session) << session.error();
  // Only created inputs are listed; the bound s is not among them.
  ASSERT_EQ(session->inputs().size(), 2u);
  // b takes the model's f16 type even though values are given as f32.
  EXPECT_EQ(session->inputs()[1].data_type, ArrayDataType::Float16);

  // Bound state written in place, row by row over the padded layout.
  s_buf.with_bytes_mut([&](std::span<std::byte> bytes) {
    // Rows start at halves 0 and 32 of the padded layout. Row r gets 100 * (r + 1) + i, so s =
    // 100, 101, 102 / 200, 201, 202.
    const auto offs = run_offsets(std::vector<size_t>{2, 3}, sizes_of(s_buf.array().strides()));
    ASSERT_EQ(offs, (std::vector<size_t>{0, 32}));
    for (size_t r = 0; r < 2; ++r)
      for (size_t i = 0; i < 3; ++i) {
        const uint16_t h = tensor::f32_to_f16(static_cast<float>(100 * (r + 1) + i));
        std::memcpy(bytes.data() + 2 * (offs[r] + i), &h, 2);
      }
  });
  const std::vector<float> a6 = {1, 2, 3, 4, 5, 6}, b6 = {65520, 0.1f, -1, 0, 0.5f, 2};
  const InputValues first[] = {{"a", a6}, {"b", b6}};
  auto out = m.predict(*session, first);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->at("v_1"), a6);
  const auto& bs = out->at("v_2");
  EXPECT_TRUE(std::isinf(bs[0]) && bs[0] > 0);  // 65520 stores infinity
  EXPECT_EQ(bs[1], 101.125f);                  // f16(0.1) + 101 computed in f32, rounded to f16 once
  // -1 + 102 = 101, 0 + 200 = 200, 0.5 + 201 = 201.5 and 2 + 202 = 204.
  EXPECT_EQ((std::vector<float>(bs.begin() + 2, bs.end())), (std::vector<float>{101, 200, 201.5f, 204}));

  // Four values into a dense six-element input: elements 4 and 5 keep their contents.
  const std::vector<float> a4 = {10, 20, 30, 40};
  const InputValues second[] = {{"a", a4}};
  EXPECT_EQ(m.predict(*session, second)->at("v_1"), (std::vector<float>{10, 20, 30, 40, 5, 6}));
  // More values than the input holds: only the elements that exist are written.
  const std::vector<float> a8 = {-1, -2, -3, -4, -5, -6, -7, -8};
  const InputValues third[] = {{"a", a8}};
  EXPECT_EQ(m.predict(*session, third)->at("v_1"), (std::vector<float>{-1, -2, -3, -4, -5, -6}));
}

TEST_F(RunModel, InputsTheSessionDidNotCreateAreRefused) {
  auto m = Model::load(pkg_, compiled_, false).value();
  auto s_buf = Buf::create(std::vector<size_t>{2, 3}).value();
  const InputShape creates[] = {{"a", {2, 3}}, {"b", {2, 3}}};
  const BoundBuf binds[] = {{"s", &s_buf}};
  auto session = m.session(creates, binds).value();
  const std::vector<float> v = {7, 7, 7, 7, 7, 7};
  // s exists only as a bound buffer and q not at all; predict refuses both by name.
  for (const char* name : {"s", "q"}) {
    SCOPED_TRACE(name);
    const InputValues in[] = {{"a", v}, {name, v}};
    auto r = m.predict(session, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("session has no input named ") + name);
  }
  // The input before the failing one was written.
  EXPECT_EQ(read_f32(session.inputs()[0].array), v);

  // A session that lacks an input of the model fails at prediction.
  const InputShape only_a[] = {{"a", {2, 3}}};
  // Creating a session does not check that every model input is present.
  auto partial = m.session(only_a, {}).value();
  auto r = m.predict(partial, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("predict: NSError { code: 1, localizedDescription: \"input b is required"))
      << r.error();
}

TEST_F(RunModel, SessionsOfOneModelRunOnTwoThreads) {
  const auto m = Model::load(pkg_, compiled_, false).value();
  // Each thread owns its session and buffer and only shares the const model.
  auto worker = [&](float base, bool* ok) {
    auto s_buf = Buf::create(std::vector<size_t>{2, 3}).value();
    const InputShape creates[] = {{"a", {2, 3}}, {"b", {2, 3}}};
    const BoundBuf binds[] = {{"s", &s_buf}};
    auto session = m.session(creates, binds).value();
    *ok = true;
    for (int i = 0; i < 200; ++i) {
      const float x = base + static_cast<float>(i);
      const std::vector<float> a(6, x), b(6, 1);
      const InputValues in[] = {{"a", a}, {"b", b}};
      auto out = m.predict(session, in);
      *ok &= out && out->at("v_1") == a && out->at("v_2") == std::vector<float>(6, 1);
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(worker, 0.0f, &ok1), t2(worker, 1000.0f, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(CopyTree, CreatesMissingParentsAndCopiesFolders) {
  TempDir dir;
  std::ofstream(dir.path() / "one") << "1";
  // The parents a/b/c do not exist beforehand and are created by the copy.
  ASSERT_TRUE(copy_tree(dir.path() / "one", dir.path() / "a" / "b" / "c" / "one"));
  EXPECT_TRUE(fs::exists(dir.path() / "a/b/c/one"));
  // Copying a directory takes its whole tree, checked by reading the nested file back.
  ASSERT_TRUE(copy_tree(dir.path() / "a", dir.path() / "copy" / "a"));
  std::ifstream f(dir.path() / "copy/a/b/c/one");
  std::string s;
  f >> s;
  EXPECT_EQ(s, "1");
  // A missing source reports no_such_file_or_directory.
  auto missing = copy_tree(dir.path() / "nothing", dir.path() / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vtts_coreml::run
