/*
 * Builds a Core ML model message from a ModelSpec and writes it out as a package folder.
 * model_message fills the input and output features and one "main" function whose block holds the
 * spec's operations. Float constants that are large enough go into a weight-file image returned
 * through a pointer; the rest stay inline in the message. The image opens with a 64-byte header
 * whose record count is filled in only after every operation is seen. write_package then writes
 * the serialized message, the image when it is not empty, and a Manifest.json naming both.
 */
#include "coreml/testing/package_writer.hpp"

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tensor/half.hpp"

namespace coreml::testing {
namespace mil = CoreML::Specification::MILSpec;
namespace fs = std::filesystem;

namespace {

// The data type is a plain numeric cast, so this relies on each ElemType value equalling its MIL
// DataType value; every dimension is a constant.
mil::ValueType value_type(const TensorDecl& d) {
  mil::ValueType vt;
  auto* tt = vt.mutable_tensor_type();
  tt->set_data_type(static_cast<mil::DataType>(static_cast<int>(d.type)));
  tt->set_rank(static_cast<int64_t>(d.shape.size()));
  for (const size_t s : d.shape) tt->add_dimensions()->mutable_constant()->set_size(s);
  return vt;
}

// Copies in host byte order; the caller must already have sized the string past the write.
void put_u32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_u64(std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

void features(const std::vector<FeatureDescription>& list,
              google::protobuf::RepeatedPtrField<CoreML::Specification::FeatureDescription>* out) {
  for (const auto& f : list) {
    auto* d = out->Add();
    d->set_name(f.name);
    auto* a = d->mutable_type()->mutable_multi_array_type();
    for (const int64_t s : f.shape) a->add_shape(s);
    // The same numeric cast, this time onto the array feature's data type.
    a->set_data_type(static_cast<CoreML::Specification::ArrayFeatureType::ArrayDataType>(static_cast<int>(f.type)));
  }
}

}  // namespace

CoreML::Specification::Model model_message(const ModelSpec& spec, size_t blob_min_elems, std::string* weights) {
  // The zeroed 64-byte file header comes first, so the first record starts at offset 64.
  weights->assign(64, '\0');
  uint32_t records = 0;
  CoreML::Specification::Model m;
  m.set_specification_version(9);
  features(spec.inputs, m.mutable_description()->mutable_input());
  features(spec.outputs, m.mutable_description()->mutable_output());
  auto* prog = m.mutable_ml_program();
  prog->set_version(1);
  mil::Function& fn = (*prog->mutable_functions())["main"];
  fn.set_opset("CoreML8");
  for (const auto& in : spec.program.inputs) {
    auto* nv = fn.add_inputs();
    nv->set_name(in.name);
    *nv->mutable_type() = value_type(in);
  }
  mil::Block& block = (*fn.mutable_block_specializations())["CoreML8"];
  for (const auto& o : spec.program.outputs) block.add_outputs(o);
  for (const auto& op : spec.program.operations) {
    auto* mo = block.add_operations();
    mo->set_type(op.type);
    for (const auto& [param, names] : op.inputs) {
      auto& arg = (*mo->mutable_inputs())[param];
      for (const auto& n : names) arg.add_arguments()->set_name(n);
    }
    auto* out = mo->add_outputs();
    out->set_name(op.output.name);
    *out->mutable_type() = value_type(op.output);
    mil::Value name;
    *name.mutable_type() = value_type({"name", ElemType::String, {}});
    name.mutable_immediate_value()->mutable_tensor()->mutable_strings()->add_values(op.output.name);
    (*mo->mutable_attributes())["name"] = name;
    if (!op.value) continue;
    mil::Value val;
    *val.mutable_type() = value_type(op.output);
    const ConstData& c = *op.value;
    // Non-float outputs get no floats; their values are read from c.ints, c.bools or c.strings
    // below.
    const auto floats = is_float(op.output.type) ? c.floats.to_vec() : std::vector<float>{};
    std::string bytes;
    // F16 payloads are encoded once here and reused by both the blob path and the inline path.
    if (op.output.type == ElemType::F16)
      for (const float f : floats) {
        const uint16_t h = tensor::f32_to_f16(f);
        bytes.append(reinterpret_cast<const char*>(&h), 2);
      }
    // With blob_min_elems 0, every float constant goes to the blob, even an empty one.
    if (is_float(op.output.type) && floats.size() >= blob_min_elems) {
      if (op.output.type == ElemType::F32) bytes.assign(reinterpret_cast<const char*>(floats.data()), floats.size() * 4);
      const size_t r = weights->size();
      // Each record has a 64-byte header: marker, type code (1 for F16, 2 for F32), payload size
      // and payload offset r+64. For example, at r=64 with 10 F32 values, 40 bytes land at 128 and
      // padding rounds the size up to 192.
      weights->resize(r + 64, '\0');
      put_u32(*weights, r, 0xDEADBEEF);
      put_u32(*weights, r + 4, op.output.type == ElemType::F16 ? 1 : 2);
      put_u64(*weights, r + 8, bytes.size());
      put_u64(*weights, r + 16, r + 64);
      weights->append(bytes);
      weights->resize((weights->size() + 63) / 64 * 64, '\0');
      ++records;
      val.mutable_blob_file_value()->set_file_name("@model_path/weights/weight.bin");
      // The offset names the record's header, not its payload.
      val.mutable_blob_file_value()->set_offset(r);
    } else {
      auto* tv = val.mutable_immediate_value()->mutable_tensor();
      switch (op.output.type) {
        case ElemType::F32:
          for (const float f : floats) tv->mutable_floats()->add_values(f);
          break;
        // Inline F16 values are the raw half-precision bytes.
        case ElemType::F16: tv->mutable_bytes()->set_values(bytes); break;
        case ElemType::I32:
          tv->mutable_ints();
          for (const int32_t v : c.ints) tv->mutable_ints()->add_values(v);
          break;
        case ElemType::Bool:
          tv->mutable_bools();
          for (const uint8_t v : c.bools) tv->mutable_bools()->add_values(v != 0);
          break;
        case ElemType::String:
          tv->mutable_strings();
          for (const auto& s : c.strings) tv->mutable_strings()->add_values(s);
          break;
      }
    }
    (*mo->mutable_attributes())["val"] = val;
  }
  // With no records the image is emptied, so write_package writes no weight file.
  if (records == 0) {
    weights->clear();
  } else {
    // The record count goes at offset 0 and the constant 2 at offset 4.
    put_u32(*weights, 0, records);
    put_u32(*weights, 4, 2);
  }
  return m;
}

// The model and weights entries use fixed item identifiers, and the root identifier points at the
// model entry.
void write_package(const fs::path& dir, const std::string& model_bytes, const std::string& weights) {
  const fs::path data = dir / "Data" / "com.apple.CoreML";
  fs::create_directories(data);
  std::ofstream(data / "model.mlmodel", std::ios::binary) << model_bytes;
  nlohmann::json items = {{"0b0b0b0b-0000-4000-8000-000000000001",
                           {{"author", "com.apple.CoreML"},
                            {"description", "CoreML Model Specification"},
                            {"name", "model.mlmodel"},
                            {"path", "com.apple.CoreML/model.mlmodel"}}}};
  // The weights entry and its folder appear only when there is a weight image.
  if (!weights.empty()) {
    fs::create_directories(data / "weights");
    std::ofstream(data / "weights" / "weight.bin", std::ios::binary) << weights;
    items["0b0b0b0b-0000-4000-8000-000000000002"] = {{"author", "com.apple.CoreML"},
                                                     {"description", "CoreML Model Weights"},
                                                     {"name", "weights"},
                                                     {"path", "com.apple.CoreML/weights"}};
  }
  const nlohmann::json manifest = {{"fileFormatVersion", "1.0.0"},
                                   {"itemInfoEntries", items},
                                   {"rootModelIdentifier", "0b0b0b0b-0000-4000-8000-000000000001"}};
  std::ofstream(dir / "Manifest.json") << manifest.dump(2);
}

void write_package(const fs::path& dir, const CoreML::Specification::Model& model, const std::string& weights) {
  // Serializes the message and delegates; the string overload lets tests write bytes that no valid
  // message would produce.
  write_package(dir, model.SerializeAsString(), weights);
}

}  // namespace coreml::testing
