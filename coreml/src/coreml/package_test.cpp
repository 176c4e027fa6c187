// Packages read, compiled and loaded; a catalogue of malformed packages.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/abandoned.hpp"
#include "coreml/compile.hpp"
#include "coreml/model.hpp"
#include "coreml/testing/graph.hpp"
#include "coreml/testing/package_writer.hpp"
#include "tensor/half.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/killed_writer.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace coreml {
namespace {

namespace fs = std::filesystem;
using testing::Graph;

using velmur::testing::TempDir;

// y = x + w, w an fp16 constant in the weight file: x [2, 4] fp16.
ModelSpec add_spec() {
  // The constant holds 1 to 8 in a [2, 4] fp16 tensor, so the sum is x plus those values element
  // by element. The operations come out in the order const, add, identity, and the
  // malformed-package cases index them as operations 0, 1 and 2.
  Graph g;
  const auto x = g.input("x", ElemType::F16, {2, 4});
  const auto w = g.floats({1, 2, 3, 4, 5, 6, 7, 8}, {2, 4}, ElemType::F16);  // c_1
  const auto s = g.op("add", {{"x", {x}}, {"y", {w}}}, ElemType::F16, {2, 4});  // v_2
  g.output(g.op("identity", {{"x", {s}}}, ElemType::F16, {2, 4}));             // v_3
  return g.spec();
}

// Fills a [2, 4] fp16 array from the given floats, runs one prediction and returns the first
// output converted back to floats. On a failed prediction it records a test failure and returns an
// empty vector. The array is always [2, 4], so x must hold at most eight values.
std::vector<float> predict_once(const Model& m, std::vector<float> x) {
  auto a = MultiArray::create(std::vector<int64_t>{2, 4}, ArrayDataType::Float16).value();
  // Each float is rounded to fp16 and its raw 16 bits are written, since the array stores Float16.
  for (size_t i = 0; i < x.size(); ++i) static_cast<uint16_t*>(a.data_pointer())[i] = tensor::f32_to_f16(x[i]);
  FeatureProvider p({{"x", a}});
  auto out = m.predict(p);
  EXPECT_TRUE(out) << out.error().description;
  if (!out) return {};
  // The add model has a single output, so the first feature is the identity's result.
  const auto& y = out->begin()->second;
  std::vector<float> v;
  for (int64_t i = 0; i < y.count(); ++i) v.push_back(tensor::f16_to_f32(static_cast<const uint16_t*>(y.data_pointer())[i]));
  return v;
}

// Compares a model built straight from the package's spec with one loaded from the compiled
// folder. It then checks that compiling again over an existing destination changes nothing and
// leaves no temporary folder.
TEST(Package, CompiledCopyRunsLikeThePackage) {
  TempDir dir;
  std::string weights;
  const auto msg = testing::model_message(add_spec(), 4, &weights);
  ASSERT_FALSE(weights.empty());
  testing::write_package(dir.path() / "add.mlpackage", msg, weights);

  auto spec = read_package(dir.path() / "add.mlpackage");
  ASSERT_TRUE(spec) << spec.error().description;
  const fs::path compiled = dir.path() / "add.mlmodelc";
  auto c = compile_package(dir.path() / "add.mlpackage", compiled);
  ASSERT_TRUE(c) << c.error().description;
  // from_spec with empty options builds the model in memory with no compiled files, so comparing
  // it with the loaded copy shows that compiling kept the program's meaning.
  auto direct = Model::from_spec(*spec, {}).value();
  auto loaded = Model::load(compiled, {ComputeUnits::CPUOnly});
  ASSERT_TRUE(loaded) << loaded.error().description;
  EXPECT_EQ(loaded->compute_units(), ComputeUnits::CPUOnly);
  const std::vector<float> x = {0.5f, -1, 2, 0, 10, 20, 30, 40};
  // Each output is x plus the matching constant: 0.5 + 1 = 1.5, -1 + 2 = 1, 10 + 5 = 15, 40 + 8 =
  // 48. Every value here is exact in fp16, so plain equality holds.
  EXPECT_EQ(predict_once(*loaded, x), (std::vector<float>{1.5f, 1, 5, 4, 15, 26, 37, 48}));
  EXPECT_EQ(predict_once(direct, x), predict_once(*loaded, x));

  // A second compile into the same place leaves the first copy alone; no temporary folders remain.
  const auto before = fs::last_write_time(compiled / "model.mlmodel");
  // Compiling onto a destination that already exists is expected to fail rather than replace it.
  EXPECT_FALSE(compile_package(dir.path() / "add.mlpackage", compiled));
  // An unchanged write time shows the first copy's model file was not rewritten by the failed
  // attempt.
  EXPECT_EQ(fs::last_write_time(compiled / "model.mlmodel"), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Only the package and the compiled folder may remain; a temporary sibling left by either
  // compile would make three.
  EXPECT_EQ(entries, 2u);
}

TEST(Package, CompileModelReportsThroughItsHandler) {
  TempDir dir;
  std::string weights;
  testing::write_package(dir.path() / "add.mlpackage", testing::model_message(add_spec(), 4, &weights), weights);
  int calls = 0;
  std::optional<Url> got;
  // The handler form reports its result through the callback; calls counts its runs, which must be
  // exactly one.
  compile_model(Url::file_url_with_path((dir.path() / "add.mlpackage").string()), [&](auto url, auto err) {
    ++calls;
    got = url;
    EXPECT_FALSE(err);
  });
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(got && got->path());
  EXPECT_TRUE(fs::exists(fs::path(*got->path()) / "model.mlmodel"));
  // The compiled folder sits inside a scratch folder that compile_model made, so its parent is
  // removed to leave the temporary directory as it was.
  fs::remove_all(fs::path(*got->path()).parent_path());

  std::optional<Error> error;
  // With no package at the path, the handler gets no URL and an error whose text names the missing
  // Manifest.json.
  compile_model(Url::file_url_with_path((dir.path() / "missing.mlpackage").string()), [&](auto url, auto err) {
    EXPECT_FALSE(url);
    error = err;
  });
  ASSERT_TRUE(error);
  EXPECT_NE(error->debug_string().find("Manifest.json: No such file or directory"), std::string::npos) << error->debug_string();
}

// Scratch of the compile's name form that a process killed mid-compile left:
// its marker is there and no one holds it.
fs::path abandoned_scratch(const fs::path& parent) {
  // The claim is a local, so its hold ends when the function returns. The folder, its marker and
  // the partial file stay behind, which is the state a process killed mid-compile leaves.
  auto claim = base::ClaimedFolder::create(parent, {".velmur-scratch-", ""});
  EXPECT_TRUE(claim) << claim.error().message();
  if (!claim) return {};
  std::ofstream(claim->path() / "add.mlmodelc") << "partial";
  return claim->path();
}

// The compile's scratch goes where the caller asks, claimed while it lives.
// Scratch there that no one holds (its process killed mid-compile) is removed
// first; a live process's, a folder of the same name form without the marker,
// and other names stay.
TEST(Package, CompileModelScratchIsClaimedAndOnlyAbandonedScratchIsSwept) {
  TempDir dir;
  std::string weights;
  testing::write_package(dir.path() / "add.mlpackage", testing::model_message(add_spec(), 4, &weights), weights);
  const fs::path cache = dir.path() / "cache";
  fs::create_directories(cache);
  const base::NameForm form{".velmur-scratch-", ""};
  const fs::path stale = abandoned_scratch(cache);
  // Held by this test for its whole run, so the sweep must treat it as in use.
  auto live = base::ClaimedFolder::create(cache, form);  // another process's, in a pid namespace of its own or not
  ASSERT_TRUE(live);
  // Has the same name form but is made with plain create_directories, so it carries no marker.
  const fs::path unmarked = cache / form.make();
  // Lacks the leading dot, so it does not match the scratch form at all.
  const fs::path unrelated = cache / "velmur-scratch-1-0123456789abcdef";
  for (const auto& d : {live->path(), unmarked, unrelated}) fs::create_directories(d / "add.mlmodelc");
  std::optional<Url> got;
  // This overload takes the folder for scratch; the compiled model lands inside a fresh claimed
  // scratch folder there.
  compile_model(Url::file_url_with_path((dir.path() / "add.mlpackage").string()), cache, [&](auto url, auto err) {
    EXPECT_FALSE(err);
    got = url;
  });
  ASSERT_TRUE(got && got->path());
  const fs::path scratch = fs::path(*got->path()).parent_path();
  EXPECT_EQ(scratch.parent_path(), cache);
  EXPECT_TRUE(form.matches(scratch.filename().string())) << scratch.filename();
  // The scratch name is the form's prefix followed by this process's id.
  EXPECT_TRUE(scratch.filename().string().starts_with(fmt::format(".velmur-scratch-{}-", ::getpid())))
      << scratch.filename();
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& d : {live->path(), unmarked, unrelated}) EXPECT_TRUE(fs::exists(d / "add.mlmodelc")) << d;
  // Our own scratch survives a sweep while we live, and goes when we are done with it.
  remove_stale_scratch(cache);
  EXPECT_TRUE(fs::exists(fs::path(*got->path()) / "model.mlmodel"));
  remove_scratch(scratch);
  EXPECT_FALSE(fs::exists(scratch));
}

// A compile killed while writing leaves its sibling folder beside the
// destination; the next compile to the same destination removes it. Nothing
// else goes: not a live compile's sibling, not one without its marker, not
// another destination's, not a look-alike name or a link to elsewhere.
TEST(Package, CompilePackageRemovesOnlySiblingsKilledCompilesLeft) {
  TempDir dir;
  std::string weights;
  testing::write_package(dir.path() / "add.mlpackage", testing::model_message(add_spec(), 4, &weights), weights);
  const base::NameForm form{".add.mlmodelc.tmp-", ""};
  // Plants a claimed sibling holding a half-written file and drops the claim on return, so the
  // marker stays but nothing holds it.
  auto plant = [&](const base::NameForm& f) {
    auto claim = base::ClaimedFolder::create(dir.path(), f);
    EXPECT_TRUE(claim) << claim.error().message();
    std::ofstream(claim->path() / "weights.f32") << "half written";
    return claim->path();  // the claim goes here: its lock is free, as after a kill
  };
  const fs::path killed = plant(form);
  auto live = base::ClaimedFolder::create(dir.path(), form);
  ASSERT_TRUE(live);
  // Without a marker only an empty folder goes (a compile killed before its
  // marker); one holding anything stays.
  const fs::path unmarked = dir.make_dir(form.make());
  std::ofstream(unmarked / "notes.txt") << "mine";
  const fs::path outside = dir.make_dir("outside");
  // A symlink named like a sibling; the compile must neither remove it nor reach through it into
  // outside.
  const fs::path link = dir.path() / form.make();
  fs::create_directory_symlink(outside, link);
  // Besides the live, unmarked and linked siblings, kept holds an abandoned sibling of another
  // destination's form, a name that does not match the form (the count at the end shows this), and
  // a name without the leading dot.
  const std::vector<fs::path> kept = {live->path(), unmarked, link, outside, plant({".other.mlmodelc.tmp-", ""}),
                                      dir.make_dir(".add.mlmodelc.tmp-4242-17"), dir.make_dir("add.mlmodelc.tmp-1-0123456789abcdef")};

  ASSERT_TRUE(compile_package(dir.path() / "add.mlpackage", dir.path() / "add.mlmodelc"));
  EXPECT_FALSE(fs::exists(killed));
  // symlink_status checks the link itself, so a removed link still fails the check even though its
  // target survives.
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  std::vector<std::string> compiled;
  for (const auto& e : fs::directory_iterator(dir.path() / "add.mlmodelc")) compiled.push_back(e.path().filename());
  std::ranges::sort(compiled);
  // The compiled folder holds exactly these three files, with nothing from the planted siblings
  // mixed in.
  EXPECT_EQ(compiled, (std::vector<std::string>{"metadata.json", "model.mlmodel", "weights.f32"}));
  size_t siblings = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) siblings += form.matches(e.path().filename().string());
  EXPECT_EQ(siblings, 3u);  // the live one, the unmarked one and the link
}

// A compile killed at any step, the last one just before the rename into
// place, leaves nothing beside the destination that the next compile to it
// does not remove: the destination is whole, and the user's look-alike of
// the sibling's form stays.
TEST(Package, ACompileKilledAtAnyStepLeavesWhatTheNextCompileRemoves) {
  using detail::CompileStep;
  // The killed compiles are forked children: no thread of the pool may be
  // running then (a child would wait for it for ever).
  ASSERT_TRUE(tensor::set_num_threads(1));
  // Calls set_num_threads(0) on every way out of the test, including a failed ASSERT.
  struct PoolBack {
    ~PoolBack() { (void)tensor::set_num_threads(0); }
  } pool_back;
  TempDir dir;
  std::string weights;
  const fs::path package = dir.path() / "add.mlpackage";
  testing::write_package(package, testing::model_message(add_spec(), 4, &weights), weights);
  std::vector<CompileStep> steps;
  // A full compile to another destination records the steps it passes through, so the loop below
  // kills one compile at each of them in turn.
  ASSERT_TRUE(detail::compile_package(package, dir.path() / "fresh.mlmodelc", [&](CompileStep s) { steps.push_back(s); }));
  ASSERT_EQ(steps, (std::vector<CompileStep>{CompileStep::kWrite, CompileStep::kPutInPlace, CompileStep::kClear}));

  const base::NameForm form{".add.mlmodelc.tmp-", ""};
  for (const CompileStep step : steps) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << static_cast<int>(step));
    // Each step gets its own folder, so leftovers of one killed compile cannot affect the next.
    const fs::path beside = dir.make_dir(fmt::format("run{}", static_cast<int>(step)));
    const fs::path destination = beside / "add.mlmodelc";
    // The user's folder has the sibling form's name and a file but no marker; every run checks
    // that it survives with its contents.
    const fs::path users = beside / form.make();
    fs::create_directories(users);
    std::ofstream(users / "notes.txt") << "mine";
    // The compile runs in a forked child that is killed when the hook is called at the chosen
    // step.
    const auto killed = velmur::testing::kill_at_step(0, [&](const std::function<void()>& hook) {
      (void)detail::compile_package(package, destination, [&](CompileStep s) {
        if (s == step) hook();
      });
    });
    ASSERT_TRUE(killed) << killed.error();

    // Once the compiled folder is in place, the next compile finds it there.
    const auto again = compile_package(package, destination);
    // Killed at kClear, the compiled folder is already in place, so compiling again fails as it
    // does onto any existing destination; killed at an earlier step, the next compile succeeds.
    EXPECT_EQ(again.has_value(), step != CompileStep::kClear);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(beside)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    // Whatever step the kill hit, only the user's folder and the destination may remain beside
    // each other.
    EXPECT_EQ(names, (std::vector<std::string>{users.filename(), "add.mlmodelc"}));
    std::vector<std::string> compiled;
    for (const auto& e : fs::directory_iterator(destination)) compiled.push_back(e.path().filename());
    std::ranges::sort(compiled);
    EXPECT_EQ(compiled, (std::vector<std::string>{"metadata.json", "model.mlmodel", "weights.f32"}));
    EXPECT_TRUE(Model::load(destination, {ComputeUnits::CPUOnly}));
    std::ifstream notes(users / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "mine");
  }
}

// A destination of the longest name the folder takes compiles: the sibling's
// name is shortened to fit, and nothing of it stays.
TEST(Package, CompilesToADestinationOfTheLongestNameTheFolderTakes) {
  TempDir dir;
  std::string weights;
  testing::write_package(dir.path() / "add.mlpackage", testing::model_message(add_spec(), 4, &weights), weights);
  // A name of 255 characters: 246 letters plus the nine of ".mlmodelc".
  const std::string name = std::string(255 - std::string_view(".mlmodelc").size(), 'a') + ".mlmodelc";
  auto c = compile_package(dir.path() / "add.mlpackage", dir.path() / name);
  ASSERT_TRUE(c) << c.error().description;
  EXPECT_TRUE(Model::load(dir.path() / name, {ComputeUnits::CPUOnly}));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Only the package and the destination remain; the shortened sibling must be gone.
  EXPECT_EQ(entries, 2u);
}

// Bytes of a varint.
std::string varint(uint64_t v) {
  // Writes v in base 128, lowest seven bits first, and sets the top bit on every byte but the
  // last; 300 gives 0xAC then 0x02.
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}

TEST(Package, RejectsMalformedPackages) {
  namespace mil = CoreML::Specification::MILSpec;
  // mutate may change the decoded message, the weight bytes, the serialised model bytes or the
  // package files; want is a fragment that the compile error must contain.
  struct Case {
    const char* name;
    std::function<void(CoreML::Specification::Model&, std::string& weights, std::string& model_bytes, const fs::path& pkg)> mutate;
    const char* want;
  };
  auto block = [](CoreML::Specification::Model& m) -> mil::Block& {
    // Reaches the main function's CoreML8 block; at() throws if either key is missing.
    return m.mutable_ml_program()->mutable_functions()->at("main").mutable_block_specializations()->at("CoreML8");
  };
  // Overwrites Manifest.json in the package already written.
  auto manifest = [](const fs::path& pkg, const std::string& text) { std::ofstream(pkg / "Manifest.json") << text; };
  const std::vector<Case> cases = {
      {"manifest is not JSON", [&](auto&, auto&, auto&, auto& p) { manifest(p, "{"); }, "Manifest.json: not valid JSON"},
      {"manifest version too new",
       [&](auto&, auto&, auto&, auto& p) {
         manifest(p, R"({"fileFormatVersion": "2.0.0", "itemInfoEntries": {}, "rootModelIdentifier": "a"})");
       },
       "fileFormatVersion 2.0.0 is newer than 1.0.0"},
      {"manifest item leaves the package",
       [&](auto&, auto&, auto&, auto& p) {
         manifest(p, R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "a", "itemInfoEntries": {"a":
             {"path": "../../Manifest.json", "name": "m", "author": "x", "description": "d"}}})");
       },
       "has path \"../../Manifest.json\" outside the package"},
      {"manifest root is not an item",
       [&](auto&, auto&, auto&, auto& p) {
         manifest(p, R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "b", "itemInfoEntries": {"a":
             {"path": "com.apple.CoreML/model.mlmodel", "name": "m", "author": "x", "description": "d"}}})");
       },
       "rootModelIdentifier b is not an item"},
      {"item without a description",
       [&](auto&, auto&, auto&, auto& p) {
         manifest(p, R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "a", "itemInfoEntries": {"a":
             {"path": "com.apple.CoreML/model.mlmodel", "name": "m", "author": "x"}}})");
       },
       "item a has no description"},
      {"missing weight file",
       [&](auto&, auto&, auto&, auto& p) { fs::remove(p / "Data/com.apple.CoreML/weights/weight.bin"); },
       "weights/weight.bin: No such file or directory"},
      {"blob offset past the end", [&](auto& m, auto&, auto&, auto&) {
         // 1 << 20 is 1048576, the offset the expected message names.
         block(m).mutable_operations(0)->mutable_attributes()->at("val").mutable_blob_file_value()->set_offset(1 << 20);
       }, "operation c_1 (const): weight record at offset 1048576 is past the end of weight.bin"},
      {"record without sentinel", [&](auto&, auto& w, auto&, auto&) { w[64] = 0; }, "has no 0xDEADBEEF sentinel"},
      {"record of another type", [&](auto&, auto& w, auto&, auto&) { w[68] = 2; }, "has data type 2, the value is fp16 (1)"},
      {"record of another size", [&](auto&, auto& w, auto&, auto&) { w[72] = 4; }, "holds 4 bytes, the value needs 16"},
      {"data offset past the end", [&](auto&, auto& w, auto&, auto&) { w[80 + 3] = 1; }, "weight data at 16777344"},
      {"storage version 1", [&](auto&, auto& w, auto&, auto&) { w[4] = 1; }, "has storage version 1, expected 2"},
      {"unknown operation", [&](auto& m, auto&, auto&, auto&) { block(m).mutable_operations(1)->set_type("softplus"); },
       "operation v_2 (softplus): unknown operation type (known: const, identity, add"},
      {"unbound name", [&](auto& m, auto&, auto&, auto&) {
         block(m).mutable_operations(1)->mutable_inputs()->at("y").mutable_arguments(0)->set_name("nope");
       }, "operation v_2 (add): y uses nope, which is not defined before it"},
      {"required parameter missing", [&](auto& m, auto&, auto&, auto&) {
         block(m).mutable_operations(1)->mutable_inputs()->erase("y");
       }, "operation v_2 (add): required parameter y is missing"},
      {"unknown parameter", [&](auto& m, auto&, auto&, auto&) {
         (*block(m).mutable_operations(1)->mutable_inputs())["z"].add_arguments()->set_name("x");
       }, "operation v_2 (add): unknown parameter z (accepted: x, y)"},
      {"declared shape differs", [&](auto& m, auto&, auto&, auto&) {
         block(m).mutable_operations(1)->mutable_outputs(0)->mutable_type()->mutable_tensor_type()->mutable_dimensions(1)
             ->mutable_constant()->set_size(5);
       }, "operation v_2 (add): declares shape [2, 5], computes [2, 4]"},
      {"value defined twice", [&](auto& m, auto&, auto&, auto&) {
         block(m).mutable_operations(2)->mutable_outputs(0)->set_name("v_2");
       }, "value v_2 is defined twice"},
      {"description differs from the program", [&](auto& m, auto&, auto&, auto&) {
         m.mutable_description()->mutable_output(0)->mutable_type()->mutable_multi_array_type()->set_shape(0, 3);
       }, "output v_3 is described with shape [3, 4] but the program has [2, 4]"},
      {"program output not defined", [&](auto& m, auto&, auto&, auto&) { block(m).set_outputs(0, "ghost"); },
       "program output ghost is not a value of the program"},
      {"invalid value name", [&](auto& m, auto&, auto&, auto&) {
         block(m).mutable_operations(2)->mutable_outputs(0)->set_name("3bad");
       }, "has an invalid name \"3bad\""},
      {"truncated model message", [&](auto&, auto&, auto& bytes, auto&) { bytes.resize(bytes.size() / 2); },
       "model.mlmodel is not a valid model message"},
      // A known field with a wrong wire type is an unknown field to the parser:
      // the program is simply not there.
      {"program with a wrong wire type", [&](auto& m, auto&, auto& bytes, auto&) {
         m.clear_ml_program();
         // The tag 502 << 3 | 0 marks field 502 with the varint wire type and is followed by the
         // value 1; it is appended to a message whose program was cleared.
         bytes = m.SerializeAsString() + varint(502 << 3 | 0) + varint(1);
       }, "the model is not an ML program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path pkg = dir.path() / "m.mlpackage";
    std::string weights;
    // Each case starts from a fresh message, weights and package, so earlier mutations cannot leak
    // in.
    auto msg = testing::model_message(add_spec(), 4, &weights);
    std::string bytes = msg.SerializeAsString();
    testing::write_package(pkg, bytes, weights);
    const std::string original = bytes;
    c.mutate(msg, weights, bytes, pkg);
    // When the case left the bytes alone, the message is serialised again so that edits to it take
    // effect; a case that rewrote the bytes keeps its own.
    if (bytes == original) bytes = msg.SerializeAsString();
    std::ofstream(pkg / "Data/com.apple.CoreML/model.mlmodel", std::ios::binary | std::ios::trunc) << bytes;
    // The weight file is rewritten only while it exists, so the case that removed it stays without
    // one.
    if (fs::exists(pkg / "Data/com.apple.CoreML/weights/weight.bin"))
      std::ofstream(pkg / "Data/com.apple.CoreML/weights/weight.bin", std::ios::binary | std::ios::trunc) << weights;
    auto r = compile_package(pkg, dir.path() / "m.mlmodelc");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().description.find(c.want), std::string::npos) << r.error().description;
    // A rejected package must leave no destination folder behind.
    EXPECT_FALSE(fs::exists(dir.path() / "m.mlmodelc"));
  }
}

TEST(Package, RejectsDamagedCompiledFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty.mlmodelc");
  // An empty folder fails on the first file the load looks for, metadata.json.
  auto r = Model::load(dir.path() / "empty.mlmodelc", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description.find("metadata.json: No such file or directory"), std::string::npos);

  std::string weights;
  testing::write_package(dir.path() / "add.mlpackage", testing::model_message(add_spec(), 4, &weights), weights);
  ASSERT_TRUE(compile_package(dir.path() / "add.mlpackage", dir.path() / "add.mlmodelc"));
  // Cuts weights.f32 to 8 bytes, while the constant's eight floats need 32.
  fs::resize_file(dir.path() / "add.mlmodelc/weights.f32", 8);
  r = Model::load(dir.path() / "add.mlmodelc", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description.find("8 floats at 0 do not fit weights.f32 (8 bytes)"), std::string::npos)
      << r.error().description;
}

}  // namespace
}  // namespace coreml
