/*
 * Checks the MIL program builder by finishing each program and turning every operation of the main
 * function's block into one text line, so each expected program reads as a list of strings. The
 * rendering helpers also check what every emitted operation must satisfy: the rank equals the
 * dimension count, there is one output, there are no nested blocks, and a "name" attribute equals
 * the output name. `program_text` consumes the builder through `finish_with_weights` and walks the
 * block. The tests cover the naming counter, the constants each shortcut emits before its
 * operation, float16 conversion of float constants, where large weights are stored, blob offsets,
 * the finished model message, refused string and bool features, and precondition throws.
 */
#include "mil/builder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "coreml/mil.pb.h"
#include "coreml/model.pb.h"

namespace vtts_coreml::mil {
namespace {

namespace spec = CoreML::Specification;
namespace milspec = CoreML::Specification::MILSpec;

// Maps a MIL data type code to the short tag used in expected lines. Any code outside the five
// covered prints "?", so an unexpected type shows up as a readable mismatch.
const char* dtype_text(int code) {
  switch (code) {
    case milspec::FLOAT32: return "F32";
    case milspec::FLOAT16: return "F16";
    case milspec::INT32: return "I32";
    case milspec::STRING: return "Str";
    case milspec::BOOL: return "Bool";
    default: return "?";
  }
}

// Renders a tensor type as its tag plus its constant sizes. Float32 with dimensions 2 and 4 gives
// "F32[2,4]", and a rank-0 type gives "F32[]". Only the constant member of each dimension is read.
std::string type_text(const milspec::ValueType& type) {
  const milspec::TensorType& t = type.tensor_type();
  std::vector<std::uint64_t> dims;
  for (const auto& d : t.dimensions()) dims.push_back(d.constant().size());
  // The rank field must agree with the number of dimensions; a mismatch fails the test, but
  // rendering still returns a line.
  EXPECT_EQ(t.rank(), static_cast<std::int64_t>(dims.size()));
  return fmt::format("{}[{}]", dtype_text(t.data_type()), fmt::join(dims, ","));
}

// Renders a constant's value. A weight-file reference prints as its file name and offset; an
// immediate tensor prints by whichever member is set.
std::string value_text(const milspec::Value& v) {
  if (v.has_blob_file_value()) {
    return fmt::format("blob({}, {})", v.blob_file_value().file_name(), v.blob_file_value().offset());
  }
  const milspec::TensorValue& t = v.immediate_value().tensor();
  switch (t.value_case()) {
    // fmt prints the shortest float form, so 1.0f prints as "1" and 1e-5f as "1e-05", which is why
    // the expected lines use those spellings.
    case milspec::TensorValue::kFloats: return fmt::format("floats[{}]", fmt::join(t.floats().values(), ","));
    case milspec::TensorValue::kInts: return fmt::format("ints[{}]", fmt::join(t.ints().values(), ","));
    case milspec::TensorValue::kBools: return fmt::format("bools[{}]", fmt::join(t.bools().values(), ","));
    case milspec::TensorValue::kStrings: return fmt::format("strings[{}]", fmt::join(t.strings().values(), ","));
    // Float16 constants are stored as raw bytes in one string. Each byte prints as two lowercase
    // hex digits in storage order, so 1.0 stored as float16 prints "003c".
    case milspec::TensorValue::kBytes: {
      std::string hex;
      for (unsigned char ch : t.bytes().values()) hex += fmt::format("{:02x}", ch);
      return fmt::format("bytes[{}]", hex);
    }
    // Any other member, including an unset one, prints "none".
    default: return "none";
  }
}

// One line per operation, parameters in name order:
//   "c_1 = const I32[1] ints[-1]"
//   "v_3 = layer_norm(axes=c_1, beta=b, ...) F32[1,4]"
std::string op_text(const milspec::Operation& op) {
  // Every operation the builder emits has exactly one output and no nested blocks; the rest of
  // this function reads only outputs(0).
  EXPECT_EQ(op.outputs_size(), 1);
  EXPECT_EQ(op.blocks_size(), 0);
  const milspec::NamedValueType& out = op.outputs(0);
  // Every operation carries its output name as a rank-0 string attribute.
  EXPECT_EQ(value_text(op.attributes().at("name")), fmt::format("strings[{}]", out.name()));
  // The name attribute must be a rank-0 string tensor, which type_text renders as "Str[]".
  EXPECT_EQ(type_text(op.attributes().at("name").type()), "Str[]");
  // A constant carries its value as a "val" attribute beside "name" and takes no inputs. The
  // value's type must equal the declared output type, so a float constant converted to float16
  // must also declare F16.
  if (op.type() == "const") {
    const milspec::Value& val = op.attributes().at("val");
    EXPECT_EQ(type_text(val.type()), type_text(out.type())) << out.name();
    EXPECT_EQ(op.inputs_size(), 0);
    EXPECT_EQ(op.attributes_size(), 2);
    return fmt::format("{} = const {} {}", out.name(), type_text(out.type()), value_text(val));
  }
  // A non-constant operation carries only the name attribute; every operand arrives through its
  // inputs.
  EXPECT_EQ(op.attributes_size(), 1);
  // Copying into std::map orders parameters by name. Expected strings therefore list them
  // alphabetically, whatever order the protobuf map iterates in.
  const std::map<std::string, milspec::Argument> inputs(op.inputs().begin(), op.inputs().end());
  std::vector<std::string> params;
  for (const auto& [param, arg] : inputs) {
    std::vector<std::string> names;
    // A parameter can bind several values, as concat's values do; they are joined with "|" in
    // binding order.
    for (const auto& b : arg.arguments()) names.push_back(b.name());
    params.push_back(fmt::format("{}={}", param, fmt::join(names, "|")));
  }
  return fmt::format("{} = {}({}) {}", out.name(), op.type(), fmt::join(params, ", "), type_text(out.type()));
}

// The finished program has a function "main" whose block is stored under the specialization key
// "CoreML8".
const milspec::Block& main_block(const spec::Model& model) {
  return model.ml_program().functions().at("main").block_specializations().at("CoreML8");
}

// Takes the builder by rvalue because finish_with_weights consumes it. By default no outputs are
// named, which these tests rely on.
std::vector<std::string> program_text(Builder&& b, const std::vector<Var>& outputs = {}) {
  auto done = std::move(b).finish_with_weights(outputs);
  // A failed finish prints the builder's error text with the failure.
  EXPECT_TRUE(done.has_value()) << done.error();
  std::vector<std::string> lines;
  for (const auto& op : main_block(*done->model).operations()) lines.push_back(op_text(op));
  return lines;
}

// One counter numbers constants and operation outputs from 1, shared across the prefixes c_, b_,
// s_ and v_. Inputs and aliases take the name they are given and do not advance the counter, so
// after c_1 and v_2 the alias "out" leaves the next constant at b_3.
TEST(MilBuilder, NamesCountFromOneAcrossPrefixesAndSkipInputsAndAliases) {
  Builder b;
  const Var x = b.input("x", DType::F32, {2});
  EXPECT_EQ(b.const_f32(std::vector<float>{1.0f}, {1}).name, "c_1");
  EXPECT_EQ(b.silu(x).name, "v_2");
  EXPECT_EQ(b.alias(x, "out").name, "out");
  EXPECT_EQ(b.const_bool(true).name, "b_3");
  EXPECT_EQ(b.const_str("EXACT").name, "s_4");
  EXPECT_EQ(b.const_i32(std::vector<std::int32_t>{7}, {1}).name, "c_5");
  EXPECT_EQ(b.const_bools({true, false}).name, "b_6");
  EXPECT_EQ(b.scalar_f32(2.0f).name, "c_7");
  EXPECT_EQ(b.scalar_i32(3).name, "c_8");
  EXPECT_EQ(b.add(x, x, {2}).name, "v_9");

  // Each builder has its own counter, so a second builder starts again at v_1 even while the first
  // is at 9.
  Builder fresh;
  EXPECT_EQ(fresh.op("identity", {{"x", fresh.input("y", DType::F16, {})}}, DType::F16, {}).name, "v_1");

  // The alias is emitted as an identity operation named "out". The scalar helpers give rank-0
  // types such as "F32[]" and "I32[]".
  EXPECT_EQ(program_text(std::move(b)), (std::vector<std::string>{
                                            "c_1 = const F32[1] floats[1]",
                                            "v_2 = silu(x=x) F32[2]",
                                            "out = identity(x=x) F32[2]",
                                            "b_3 = const Bool[] bools[true]",
                                            "s_4 = const Str[] strings[EXACT]",
                                            "c_5 = const I32[1] ints[7]",
                                            "b_6 = const Bool[2] bools[true,false]",
                                            "c_7 = const F32[] floats[2]",
                                            "c_8 = const I32[] ints[3]",
                                            "v_9 = add(x=x, y=x) F32[2]",
                                        }));
}

// Each shortcut on a fresh builder (plus the inputs it reads): its constants
// in parameter order, then its operation.
TEST(MilBuilder, ShortcutsEmitTheirConstantsThenTheirOperation) {
  // Each case names itself for SCOPED_TRACE, builds on a fresh builder holding inputs x and y of
  // shape {2,4}, and lists the exact lines expected. A case may change the weight type, which
  // defaults to F32.
  struct Case {
    const char* name;
    std::function<void(Builder&, const Var& x, const Var& y)> build;
    std::vector<std::string> want;
    DType weight_dtype = DType::F32;
  };
  // Output shape shared by the add and sub cases, which capture it by reference.
  const std::vector<std::size_t> s24{2, 4};
  // In slice_tail(t, 1, 1, {1,1,3}), axis 1 begins at -1 and the begin mask is false only there,
  // so the other axes take their full range; every end mask is true, so each axis runs to its end.
  // In linear without a bias, the zero bias takes the last output size, 3. The conv shortcuts emit
  // strides, dilations, pad, pad_type "custom" and groups in that order before the operation.
  const Case cases[] = {
      {"add", [&](Builder& b, const Var& x, const Var& y) { b.add(x, y, s24); }, {"v_1 = add(x=x, y=y) F32[2,4]"}},
      {"sub", [&](Builder& b, const Var& x, const Var& y) { b.sub(x, y, s24); }, {"v_1 = sub(x=x, y=y) F32[2,4]"}},
      {"mul", [&](Builder& b, const Var& x, const Var& y) { b.mul(x, y, {4}); }, {"v_1 = mul(x=x, y=y) F32[4]"}},
      {"neg of F32", [](Builder& b, const Var& x, const Var&) { b.neg(x); },
       {"c_1 = const F32[] floats[-1]", "v_2 = mul(x=x, y=c_1) F32[2,4]"}},
      {"neg of an I32 value multiplies by an I32 -1",
       [](Builder& b, const Var&, const Var&) { b.neg(b.input("i", DType::I32, {3})); },
       {"c_1 = const I32[] ints[-1]", "v_2 = mul(x=i, y=c_1) I32[3]"}},
      {"neg with F16 weights: -1 as float16",
       [](Builder& b, const Var&, const Var&) { b.neg(b.input("h", DType::F16, {3})); },
       {"c_1 = const F16[] bytes[00bc]", "v_2 = mul(x=h, y=c_1) F16[3]"},
       DType::F16},
      {"silu", [](Builder& b, const Var& x, const Var&) { b.silu(x); }, {"v_1 = silu(x=x) F32[2,4]"}},
      {"elu", [](Builder& b, const Var& x, const Var&) { b.elu(x); },
       {"c_1 = const F32[] floats[1]", "v_2 = elu(alpha=c_1, x=x) F32[2,4]"}},
      {"gelu_exact", [](Builder& b, const Var& x, const Var&) { b.gelu_exact(x); },
       {"s_1 = const Str[] strings[EXACT]", "v_2 = gelu(mode=s_1, x=x) F32[2,4]"}},
      {"layer_norm on a fresh builder", [](Builder& b, const Var& x, const Var& y) { b.layer_norm(x, y, y, 1e-5f); },
       {"c_1 = const I32[1] ints[-1]", "c_2 = const F32[] floats[1e-05]",
        "v_3 = layer_norm(axes=c_1, beta=y, epsilon=c_2, gamma=y, x=x) F32[2,4]"}},
      {"linear with a bias", [](Builder& b, const Var& x, const Var& y) { b.linear(x, y, x, {2, 3}); },
       {"v_1 = linear(bias=x, weight=y, x=x) F32[2,3]"}},
      {"linear without a bias gets zeros of the last output size",
       [](Builder& b, const Var& x, const Var& y) { b.linear(x, y, std::nullopt, {2, 3}); },
       {"c_1 = const F32[3] floats[0,0,0]", "v_2 = linear(bias=c_1, weight=y, x=x) F32[2,3]"}},
      {"matmul", [](Builder& b, const Var& x, const Var& y) { b.matmul(x, y, true, {2, 2}); },
       {"b_1 = const Bool[] bools[false]", "b_2 = const Bool[] bools[true]",
        "v_3 = matmul(transpose_x=b_1, transpose_y=b_2, x=x, y=y) F32[2,2]"}},
      {"softmax", [](Builder& b, const Var& x, const Var&) { b.softmax(x, -1); },
       {"c_1 = const I32[] ints[-1]", "v_2 = softmax(axis=c_1, x=x) F32[2,4]"}},
      {"reshape", [](Builder& b, const Var& x, const Var&) { b.reshape(x, {1, 8}); },
       {"c_1 = const I32[2] ints[1,8]", "v_2 = reshape(shape=c_1, x=x) F32[1,8]"}},
      {"transpose", [](Builder& b, const Var& x, const Var&) { b.transpose(x, {1, 0}, {4, 2}); },
       {"c_1 = const I32[2] ints[1,0]", "v_2 = transpose(perm=c_1, x=x) F32[4,2]"}},
      {"slice", [](Builder& b, const Var& x, const Var&) { b.slice(x, {0, 1}, {2, 3}, {2, 2}); },
       {"c_1 = const I32[2] ints[0,1]", "c_2 = const I32[2] ints[2,3]",
        "v_3 = slice_by_index(begin=c_1, end=c_2, x=x) F32[2,2]"}},
      {"slice_tail of axis 1 on three axes",
       [](Builder& b, const Var&, const Var&) { b.slice_tail(b.input("t", DType::F32, {1, 5, 3}), 1, 1, {1, 1, 3}); },
       {"c_1 = const I32[3] ints[0,-1,0]", "c_2 = const I32[3] ints[0,0,0]",
        "b_3 = const Bool[3] bools[true,false,true]", "b_4 = const Bool[3] bools[true,true,true]",
        "v_5 = slice_by_index(begin=c_1, begin_mask=b_3, end=c_2, end_mask=b_4, x=t) F32[1,1,3]"}},
      {"concat binds every value in order and names its output last",
       [](Builder& b, const Var& x, const Var& y) { b.concat({y, x, y}, 0, {6, 4}); },
       {"c_1 = const I32[] ints[0]", "b_2 = const Bool[] bools[false]",
        "v_3 = concat(axis=c_1, interleave=b_2, values=y|x|y) F32[6,4]"}},
      {"conv1d without a bias",
       [](Builder& b, const Var& x, const Var& y) { b.conv1d(x, y, std::nullopt, 2, {2, 4}); },
       {"c_1 = const I32[1] ints[1]", "c_2 = const I32[1] ints[1]", "c_3 = const I32[2] ints[0,0]",
        "s_4 = const Str[] strings[custom]", "c_5 = const I32[] ints[2]",
        "v_6 = conv(dilations=c_2, groups=c_5, pad=c_3, pad_type=s_4, strides=c_1, weight=y, x=x) F32[2,4]"}},
      {"conv1d with a bias", [](Builder& b, const Var& x, const Var& y) { b.conv1d(x, y, y, 1, {2, 4}); },
       {"c_1 = const I32[1] ints[1]", "c_2 = const I32[1] ints[1]", "c_3 = const I32[2] ints[0,0]",
        "s_4 = const Str[] strings[custom]", "c_5 = const I32[] ints[1]",
        "v_6 = conv(bias=y, dilations=c_2, groups=c_5, pad=c_3, pad_type=s_4, strides=c_1, weight=y, x=x) "
        "F32[2,4]"}},
      {"conv_transpose1d", [](Builder& b, const Var& x, const Var& y) { b.conv_transpose1d(x, y, y, 4, 2, {1, 2, 8}); },
       {"c_1 = const I32[1] ints[4]", "c_2 = const I32[1] ints[1]", "c_3 = const I32[2] ints[0,0]",
        "s_4 = const Str[] strings[custom]", "c_5 = const I32[] ints[2]", "c_6 = const I32[3] ints[1,2,8]",
        "v_7 = conv_transpose(bias=y, dilations=c_2, groups=c_5, output_shape=c_6, pad=c_3, pad_type=s_4, "
        "strides=c_1, weight=y, x=x) F32[1,2,8]"}},
      {"a parameter bound twice keeps its last binding",
       [](Builder& b, const Var& x, const Var& y) { b.op("add", {{"x", x}, {"y", x}, {"x", y}}, DType::F32, {1}); },
       {"v_1 = add(x=y, y=x) F32[1]"}},
  };
  // Every case runs in turn; SCOPED_TRACE tags any failure with the case's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    // Set before anything is built, because float constants take the weight type when they are
    // created.
    b.weight_dtype = c.weight_dtype;
    // x and y are inputs, so they take no numbers, and each case's first constant or operation is
    // numbered 1.
    const Var x = b.input("x", DType::F32, {2, 4});
    const Var y = b.input("y", DType::F32, {2, 4});
    c.build(b, x, y);
    EXPECT_EQ(program_text(std::move(b)), c.want);
  }
}

// With F16 weights, const_f32 converts its values to float16, stores them as bytes and reports the
// var's dtype as F16.
TEST(MilBuilder, FloatConstantsFollowTheWeightType) {
  Builder b;
  b.weight_dtype = DType::F16;
  const Var one = b.const_f32(std::vector<float>{1.0f}, {});
  EXPECT_EQ(one.dtype, DType::F16);
  // 1e-5 is a float16 subnormal (0x00a8); 65520 rounds up to infinity; ties to even.
  b.const_f32(std::vector<float>{1e-5f, 65520.0f, 1.0f + 0x1p-11f}, {3});
  EXPECT_EQ(program_text(std::move(b)),
            (std::vector<std::string>{"c_1 = const F16[] bytes[003c]", "c_2 = const F16[3] bytes[a800007c003c]"}));
}

// Below 4096 values the constant stays immediate; from 4096 it goes to weight.bin. The file holds
// 64 bytes of header, 64 of record metadata, then the data. For example, 4096 F16 values give 64 +
// 64 + 8192 = 8320 bytes.
TEST(MilBuilder, WeightsOfAtLeast4096ValuesGoToTheWeightFile) {
  struct Case {
    DType weight_dtype;
    std::size_t count;
    std::optional<std::size_t> blob_size;  // bytes of weight.bin, when written
  };
  const Case cases[] = {
      {DType::F32, 4095, std::nullopt},
      {DType::F32, 4096, 64 + 64 + 4096 * 4},
      {DType::F16, 4095, std::nullopt},
      {DType::F16, 4096, 64 + 64 + 4096 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} values, {}", c.count, c.weight_dtype == DType::F16 ? "F16" : "F32"));
    std::vector<float> values(c.count);
    // The values cycle through -3 to 3, so element 6 is 3.0, a nonzero value at a known index.
    for (std::size_t i = 0; i < c.count; ++i) values[i] = static_cast<float>(i % 7) - 3.0f;
    Builder b;
    b.weight_dtype = c.weight_dtype;
    // For 4096 values the shape is {819, 5}, which covers only 4095 elements, and the call still
    // succeeds.
    const Var w = b.weight(values, {c.count / 5, 5});  // shape not compared with the count
    EXPECT_EQ(w.name, "c_1");
    EXPECT_EQ(w.dtype, c.weight_dtype);
    auto done = std::move(b).finish_with_weights({});
    ASSERT_TRUE(done.has_value());
    const milspec::Value& val = main_block(*done->model).operations(0).attributes().at("val");
    // A weight file is returned exactly when some constant was written to it.
    ASSERT_EQ(done->weights.has_value(), c.blob_size.has_value());
    if (!c.blob_size) {
      EXPECT_TRUE(val.has_immediate_value());
      continue;
    }
    ASSERT_TRUE(val.has_blob_file_value());
    EXPECT_EQ(val.blob_file_value().file_name(), "@model_path/weights/weight.bin");
    EXPECT_EQ(val.blob_file_value().offset(), 64u);  // the record's metadata, not its data
    const std::vector<std::uint8_t>& file = *done->weights;
    ASSERT_EQ(file.size(), *c.blob_size);
    // Byte 0 of the header holds the record count.
    EXPECT_EQ(file[0], 1);                                          // one record
    // The record's metadata starts at 64, and its data type code sits 4 bytes into it: 1 for
    // float16, 2 for float32.
    EXPECT_EQ(file[64 + 4], c.weight_dtype == DType::F16 ? 1 : 2);  // data type code
    // The data: value 3 is i = 6, the 7th element.
    if (c.weight_dtype == DType::F16) {
      // Data starts at 128, and float16 element 6 sits 6 × 2 = 12 bytes in. The low byte 0x00
      // comes first and the high byte 0x42 second.
      EXPECT_EQ(file[128 + 12], 0x00);
      EXPECT_EQ(file[128 + 13], 0x42);  // 3.0 = 0x4200
    } else {
      // Float32 element 6 sits 6 × 4 = 24 bytes into the data; its two upper bytes, at +2 and +3,
      // are both 0x40.
      EXPECT_EQ(file[128 + 24 + 3], 0x40);  // 3.0f = 0x40400000
      EXPECT_EQ(file[128 + 24 + 2], 0x40);
    }
  }
}

// const_blob writes to the weight file even for three values. Each reference points at its
// record's metadata, so the first record, 64 bytes of metadata plus 12 of data, spans 128 bytes
// before the second starts at 192.
TEST(MilBuilder, BlobConstantsPointAtTheirRecordsInOrder) {
  Builder b;
  const std::vector<float> three{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(b.const_blob(three, {3}).name, "c_1");
  b.const_blob(three, {3});
  const auto lines = program_text(std::move(b));
  EXPECT_EQ(lines, (std::vector<std::string>{"c_1 = const F32[3] blob(@model_path/weights/weight.bin, 64)",
                                             "c_2 = const F32[3] blob(@model_path/weights/weight.bin, 192)"}));
}

// The finished model is specification version 9, not updatable, with a version-1 program that has
// one function "main" on opset CoreML8. The function lists its inputs in declaration order, its
// block names the requested outputs in order, and the description lists a feature for every input
// and output.
TEST(MilBuilder, FinishesIntoTheModelMessage) {
  Builder b;
  const Var emb = b.input("emb", DType::F16, {1, 2, 8});
  const Var ids = b.input("ids", DType::I32, {3});
  const Var y = b.silu(emb);
  // An alias emits an identity operation, so the block holds silu followed by identities named
  // "out" and "pos".
  const Var out = b.alias(y, "out");
  const Var pos = b.alias(ids, "pos");
  // Outputs are given in the order the block and the description must list them.
  auto done = std::move(b).finish_with_weights({out, pos});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(done->weights.has_value());  // no record was added
  const spec::Model& m = *done->model;
  EXPECT_EQ(m.specification_version(), 9);
  EXPECT_FALSE(m.is_updatable());
  EXPECT_EQ(m.ml_program().version(), 1);
  ASSERT_EQ(m.ml_program().functions_size(), 1);
  const milspec::Function& main = m.ml_program().functions().at("main");
  EXPECT_EQ(main.opset(), "CoreML8");
  EXPECT_EQ(main.block_specializations_size(), 1);
  ASSERT_EQ(main.inputs_size(), 2);
  EXPECT_EQ(main.inputs(0).name(), "emb");
  EXPECT_EQ(type_text(main.inputs(0).type()), "F16[1,2,8]");
  EXPECT_EQ(main.inputs(1).name(), "ids");
  EXPECT_EQ(type_text(main.inputs(1).type()), "I32[3]");
  const milspec::Block& block = main_block(m);
  EXPECT_EQ(block.inputs_size(), 0);
  EXPECT_EQ(std::vector<std::string>(block.outputs().begin(), block.outputs().end()),
            (std::vector<std::string>{"out", "pos"}));
  // The three operations are silu plus the two alias identities.
  EXPECT_EQ(block.operations_size(), 3);

  struct Feature {
    std::string name;
    std::vector<std::int64_t> shape;
    int array_type;
  };
  // A generic lambda, so it accepts both the input and the output repeated fields. Each feature
  // must be a non-optional multi-array with an empty description.
  auto features = [](const auto& list) {
    std::vector<Feature> found;
    for (const spec::FeatureDescription& f : list) {
      EXPECT_TRUE(f.short_description().empty());
      EXPECT_FALSE(f.type().is_optional());
      const auto& a = f.type().multi_array_type();
      found.push_back({f.name(), {a.shape().begin(), a.shape().end()}, a.data_type()});
    }
    return found;
  };
  const auto inputs = features(m.description().input());
  const auto outputs = features(m.description().output());
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(inputs[0].name, "emb");
  EXPECT_EQ(inputs[0].shape, (std::vector<std::int64_t>{1, 2, 8}));
  // 65552 is the F16 array code from types.hpp, and 131104 is the I32 one.
  EXPECT_EQ(inputs[0].array_type, 65552);
  EXPECT_EQ(inputs[1].name, "ids");
  EXPECT_EQ(inputs[1].array_type, 131104);
  EXPECT_EQ(outputs[0].name, "out");
  // "out" keeps emb's F16 type through silu.
  EXPECT_EQ(outputs[0].array_type, 65552);
  EXPECT_EQ(outputs[1].name, "pos");
  // "pos" keeps the shape {3} of the input it aliases.
  EXPECT_EQ(outputs[1].shape, (std::vector<std::int64_t>{3}));
}

// Str and Bool are refused both as function inputs and as requested outputs, with the same message
// array() returns.
TEST(MilBuilder, RefusesStringAndBoolModelInputsAndOutputs) {
  const std::string want = "strings and bools are op parameters, never model inputs or outputs";
  for (DType dtype : {DType::Str, DType::Bool}) {
    Builder in;
    in.input("flag", dtype, {});
    auto r = std::move(in).finish_with_weights({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), want);

    Builder out;
    // The output case uses a constant of the refused type, since such a type cannot be an input.
    const Var flag = dtype == DType::Str ? out.const_str("x") : out.const_bool(true);
    r = std::move(out).finish_with_weights({flag});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), want);

    ASSERT_FALSE(array(dtype).has_value());
    EXPECT_EQ(array(dtype).error(), want);
  }
  // F32's array code and the MIL codes for all five types, matching types.hpp.
  EXPECT_EQ(array(DType::F32), 65568);
  EXPECT_EQ(mil_code(DType::F32), 11);
  EXPECT_EQ(mil_code(DType::F16), 10);
  EXPECT_EQ(mil_code(DType::I32), 23);
  EXPECT_EQ(mil_code(DType::Str), 2);
  EXPECT_EQ(mil_code(DType::Bool), 1);
}

// Each call breaks a precondition and throws std::logic_error. Axis 2 does not exist on a rank-2
// value, concat gets no values, and linear without a bias has an empty output shape, so there is
// no last size for the zero bias.
TEST(MilBuilder, BrokenPreconditionsStopTheExport) {
  Builder b;
  const Var x = b.input("x", DType::F32, {2, 3});
  EXPECT_THROW(b.slice_tail(x, 2, 1, {2, 1}), std::logic_error);
  EXPECT_THROW(b.concat({}, 0, {1}), std::logic_error);
  EXPECT_THROW(b.linear(x, x, std::nullopt, {}), std::logic_error);
}

}  // namespace
}  // namespace vtts_coreml::mil
