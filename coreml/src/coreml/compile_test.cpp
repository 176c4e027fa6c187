// A compiled folder's metadata.json: only the values compile_package writes
// mark a folder as ours; anything else is refused with one text.
#include <string>

#include <gtest/gtest.h>

#include "coreml/compile.hpp"
#include "coreml/testing/graph.hpp"
#include "coreml/testing/package_writer.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace coreml {
namespace {

// Compiles a one-operation package so that a real compiled folder exists, then rewrites only its
// metadata.json for each case: read_compiled must accept exactly the string format and the integer
// version 1, in any member order and with extra members, and refuse everything else.
TEST(ReadCompiled, RefusesMetadataOfAnotherFormatWhateverTheMemberTypes) {
  const velmur::testing::TempDir dir("coreml-compiled");
  testing::Graph g;
  g.output(g.op("identity", {{"x", {g.input("x", ElemType::F32, {2})}}}, ElemType::F32, {2}));
  std::string weights;
  testing::write_package(dir / "m.mlpackage", testing::model_message(g.spec(), 4, &weights), weights);
  const auto compiled = dir / "m.mlmodelc";
  // compile_package needs a destination that does not exist yet, which the fresh temporary
  // directory guarantees.
  ASSERT_TRUE(compile_package(dir / "m.mlpackage", compiled));
  // The folder as written reads back, so every later refusal comes from the metadata alone.
  ASSERT_TRUE(read_compiled(compiled));

  // Every refusal, whatever its cause (wrong type, wrong value, a missing member or broken JSON),
  // must carry this one text naming the folder.
  const std::string refused = compiled.string() + " is not a compiled model of format velmur-coreml-compiled version 1";
  // 4294967297 is 2^32 + 1, which would read as 1 if cut to 32 bits, so the version has to be
  // compared at full width; the last case lacks its closing brace.
  struct Case {
    const char* metadata;
    bool is_ours;
  } cases[] = {
      {R"({"format": "velmur-coreml-compiled", "version": 1})", true},
      {R"({"version": 1, "format": "velmur-coreml-compiled", "other": [null]})", true},
      // Of another type than the one written.
      {R"({"format": 1, "version": 1})", false},
      {R"({"format": null, "version": 1})", false},
      {R"({"format": ["velmur-coreml-compiled"], "version": 1})", false},
      {R"({"format": "velmur-coreml-compiled", "version": "1"})", false},
      {R"({"format": "velmur-coreml-compiled", "version": null})", false},
      {R"({"format": "velmur-coreml-compiled", "version": true})", false},
      {R"({"format": "velmur-coreml-compiled", "version": 1.5})", false},
      {R"({"format": "velmur-coreml-compiled", "version": {"major": 1}})", false},
      // Of the right type, with another value.
      {R"({"format": "velmur-coreml-compiled", "version": 4294967297})", false},
      {R"({"format": "velmur-coreml-compiled", "version": 2})", false},
      {R"({"format": "Velmur-coreml-compiled", "version": 1})", false},
      // Missing, or no object.
      {R"({"format": "velmur-coreml-compiled"})", false},
      {R"({"version": 1})", false},
      {R"(["velmur-coreml-compiled", 1])", false},
      {R"("velmur-coreml-compiled")", false},
      {R"({"format": "velmur-coreml-compiled", "version": 1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    // Each case replaces the previous case's file, so the cases do not affect one another.
    dir.write("m.mlmodelc/metadata.json", c.metadata);
    const auto r = read_compiled(compiled);
    if (c.is_ours) {
      // An accepted case has no error to check; the description is printed only if it is
      // unexpectedly refused.
      EXPECT_TRUE(r) << r.error().description;
      continue;
    }
    ASSERT_FALSE(r);
    // Any refusal uses InvalidModel, never IO, even for text that is not JSON.
    EXPECT_EQ(r.error().code, Error::InvalidModel);
    EXPECT_EQ(r.error().description, refused);
  }
}

}  // namespace
}  // namespace coreml
