// The Core ML schema we compile (coreml/proto) against the format's published
// encodings: field numbers and wire types are what other readers expect.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "coreml/mil.pb.h"
#include "coreml/model.pb.h"

namespace {

namespace spec = CoreML::Specification;
namespace milspec = CoreML::Specification::MILSpec;

// Space-separated lowercase hex, so bytes 0x08 0x09 become "08 09"; an empty input gives "".
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char ch : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", ch);
  return out;
}

// The inverse of hex: it reads two digits at a time and skips spaces. A trailing lone digit is
// dropped because the loop needs two characters, and std::stoi throws on a pair that is not hex.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Deterministic serialization writes map entries in key order, so a message holding a map, such as
// a program's functions, encodes to the same bytes on every run.
std::string deterministic(const google::protobuf::MessageLite& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  return out;
}

// Each case encodes one small message and compares its hex with a fixed string; SCOPED_TRACE names
// the case that differs.
TEST(CoreMlSchema, EncodesThePublishedVectors) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* want;
  };
  std::vector<Case> cases;
  {
    spec::Model m;
    m.set_specification_version(9);
    // Calling mutable_ml_program marks the empty program as present, so it is encoded even though
    // none of its fields is set.
    m.mutable_ml_program();
    cases.push_back({"model with an empty program", deterministic(m), "08 09 b2 1f 00"});
    spec::Model u;
    u.set_specification_version(9);
    u.set_is_updatable(true);
    cases.push_back({"updatable model", deterministic(u), "08 09 50 01"});
  }
  {
    spec::FeatureType f;
    f.mutable_multi_array_type()->add_shape(1);
    f.mutable_multi_array_type()->add_shape(2);
    f.mutable_multi_array_type()->set_data_type(spec::ArrayFeatureType::FLOAT16);
    f.set_is_optional(true);
    cases.push_back({"optional float16 feature", deterministic(f), "2a 08 0a 02 01 02 10 90 80 04 c0 3e 01"});
    spec::FeatureType i;
    i.mutable_multi_array_type()->add_shape(3);
    i.mutable_multi_array_type()->set_data_type(spec::ArrayFeatureType::INT32);
    cases.push_back({"int32 feature", deterministic(i), "2a 07 0a 01 03 10 a0 80 08"});
  }
  {
    milspec::TensorValue ints;
    ints.mutable_ints()->add_values(-1);
    ints.mutable_ints()->add_values(2);
    // Protobuf sign-extends a negative int32 to 64 bits before varint encoding, which is why -1
    // takes ten bytes while 2 takes one.
    cases.push_back({"negative int32 is ten bytes", deterministic(ints), "12 0d 0a 0b ff ff ff ff ff ff ff ff ff 01 02"});
    milspec::TensorValue floats;
    floats.mutable_floats()->add_values(1.0f);
    cases.push_back({"packed floats", deterministic(floats), "0a 06 0a 04 00 00 80 3f"});
    milspec::TensorValue bools;
    bools.mutable_bools()->add_values(true);
    bools.mutable_bools()->add_values(false);
    cases.push_back({"packed bools", deterministic(bools), "1a 04 0a 02 01 00"});
    milspec::TensorValue bytes;
    // The length-taking constructor keeps the leading 0x00, which a plain C-string constructor
    // would stop at.
    bytes.mutable_bytes()->set_values(std::string("\x00\x3c", 2));
    cases.push_back({"float16 bytes in one string", deterministic(bytes), "3a 04 0a 02 00 3c"});
    milspec::TensorValue strings;
    strings.mutable_strings()->add_values("EXACT");
    cases.push_back({"strings", deterministic(strings), "22 07 0a 05 45 58 41 43 54"});
  }
  {
    milspec::Dimension zero;
    // With the size left at 0, the constant member exists only because of this call.
    zero.mutable_constant();
    cases.push_back({"size 0 still marks the constant member", deterministic(zero), "0a 00"});
    milspec::Dimension d300;
    d300.mutable_constant()->set_size(300);
    cases.push_back({"dimension 300", deterministic(d300), "0a 03 08 ac 02"});
    milspec::ValueType scalar;
    scalar.mutable_tensor_type()->set_data_type(milspec::FLOAT16);
    cases.push_back({"float16 scalar type", deterministic(scalar), "0a 02 08 0a"});
  }
  {
    milspec::Argument arg;
    arg.add_arguments()->set_name("v_1");
    arg.add_arguments()->set_name("v_2");
    cases.push_back({"two bindings", deterministic(arg), "0a 05 0a 03 76 5f 31 0a 05 0a 03 76 5f 32"});
    milspec::Program p;
    p.set_version(1);
    (*p.mutable_functions())["main"].set_opset("CoreML8");
    cases.push_back({"program", deterministic(p), "08 01 12 11 0a 04 6d 61 69 6e 12 09 12 07 43 6f 72 65 4d 4c 38"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(c.bytes), c.want);
  }
}

// Packages from other writers carry fields we never set (metadata, other model
// kinds): a parse keeps them and writing the message back loses nothing.
TEST(CoreMlSchema, UnknownFieldsSurviveAReadAndAWrite) {
  // Model { specificationVersion 9, description { metadata(100) { author(3) "me" } },
  //         field 3000 varint 7, mlProgram { version 1, docString "d" } }
  const std::string wire = unhex("08 09 12 07 a2 06 04 1a 02 6d 65 c0 bb 01 07 b2 1f 05 08 01 1a 01 64");
  // Fields the schema does not define, here the metadata and field 3000, are kept as unknown
  // fields rather than rejected.
  spec::Model m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.specification_version(), 9);
  EXPECT_EQ(m.ml_program().version(), 1);
  EXPECT_EQ(m.ml_program().doc_string(), "d");
  std::string again;
  ASSERT_TRUE(m.SerializeToString(&again));
  spec::Model reread;
  // The re-encoded bytes must still parse as a model.
  ASSERT_TRUE(reread.ParseFromString(again));
  // Known fields come first on the wire, unknown ones after: compare sizes and contents.
  EXPECT_EQ(again.size(), wire.size());
  // The metadata bytes and the field 3000 bytes must reappear unchanged somewhere in the output.
  EXPECT_NE(again.find(unhex("a2 06 04 1a 02 6d 65")), std::string::npos) << hex(again);
  EXPECT_NE(again.find(unhex("c0 bb 01 07")), std::string::npos) << hex(again);
}

}  // namespace
