/*
 * Tests for the package writer and its two helpers. The manifest printer is checked against exact
 * text, and the UUID maker against the version-4 pattern. Whole packages are written into
 * temporary folders: some new, some rewritten, some with blocked paths. One test decodes a written
 * model with protoc. Two small builder programs supply a model with and without a weight file.
 * Expected manifests are assembled from per-item fragments by fmt, and `identifiers` recovers the
 * item keys, which are random, from the written text.
 */
#include "package/package.hpp"

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "coreml/mil.pb.h"
#include "coreml/model.pb.h"
#include "mil/builder.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts_coreml::package {
namespace {

namespace fs = std::filesystem;
namespace spec = CoreML::Specification;

// Binary mode keeps the bytes unchanged, so this also reads the protobuf model file and the weight
// file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The weight file as bytes, so it compares directly against the vector that was handed to the
// writer.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

// Opening an ofstream truncates an existing file, so the tests can overwrite package files with
// other content.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using ::velmur::testing::TempDir;

// Input x [1, 4], softmax, a four-value weight-file constant, mul, output "out".
mil::Finished small_program() {
  mil::Builder b;
  const mil::Var x = b.input("x", mil::DType::F32, {1, 4});
  const mil::Var s = b.softmax(x, -1);
  const mil::Var w = b.const_blob(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}, {4});
  const mil::Var out = b.alias(b.mul(s, w, {1, 4}), "out");
  auto done = std::move(b).finish_with_weights({out});
  // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions that return
  // void.
  EXPECT_TRUE(done.has_value());
  return std::move(*done);
}

// One f16 input renamed to "y", with no constants. The test below asserts that finishing it yields
// no weights.
mil::Finished no_weights_program() {
  mil::Builder b;
  const mil::Var out = b.alias(b.input("x", mil::DType::F16, {2}), "y");
  auto done = std::move(b).finish_with_weights({out});
  EXPECT_TRUE(done.has_value());
  return std::move(*done);
}

// Lower-case hex only, with the version nibble fixed at 4 and the variant nibble one of 8, 9, a or
// b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Every key whose value opens an object, except the `itemInfoEntries` container. What remains are
// the item identifiers, in print order.
std::vector<std::string> identifiers(const std::string& manifest) {
  std::vector<std::string> ids;
  const std::regex key("\"([^\"]+)\": \\{");
  for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), key); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] != "itemInfoEntries") ids.push_back((*it)[1]);
  }
  return ids;
}

// The model item at the manifest's item depth, keys sorted. `trailer` is "," when another item
// follows and "" for the last.
std::string spec_item(const std::string& id, std::string_view trailer) {
  return fmt::format(
      "    \"{}\": {{\n"
      "      \"author\": \"vtts-coreml\",\n"
      "      \"description\": \"CoreML Model Specification\",\n"
      "      \"name\": \"model.mlmodel\",\n"
      "      \"path\": \"com.apple.CoreML/model.mlmodel\"\n"
      "    }}{}\n",
      id, trailer);
}

// The weights item, built the same way as the model item. Its path names the weights folder, not
// weight.bin.
std::string weights_item(const std::string& id, std::string_view trailer) {
  return fmt::format(
      "    \"{}\": {{\n"
      "      \"author\": \"vtts-coreml\",\n"
      "      \"description\": \"CoreML Model Weights\",\n"
      "      \"name\": \"weights\",\n"
      "      \"path\": \"com.apple.CoreML/weights\"\n"
      "    }}{}\n",
      id, trailer);
}

// `{{` and `}}` are fmt escapes for literal braces. The text ends at the closing brace, with no
// newline.
std::string manifest_text(const std::string& root, const std::string& items) {
  return fmt::format(
      "{{\n"
      "  \"fileFormatVersion\": \"1.0.0\",\n"
      "  \"itemInfoEntries\": {{\n"
      "{}"
      "  }},\n"
      "  \"rootModelIdentifier\": \"{}\"\n"
      "}}",
      items, root);
}

TEST(Package, ManifestIsPrintedSortedWithTwoSpaceIndentAndNoFinalNewline) {
  // The weights item's identifier sorts first, so it is printed first.
  const std::vector<ManifestItem> items{
      {"b-spec", "model.mlmodel", "CoreML Model Specification", "com.apple.CoreML/model.mlmodel"},
      {"a-weights", "weights", "CoreML Model Weights", "com.apple.CoreML/weights"}};
  // "a-weights" sorts before "b-spec", so it prints first even though it is listed second. The
  // root stays the first listed item, "b-spec".
  EXPECT_EQ(manifest_json(items), manifest_text("b-spec", weights_item("a-weights", ",") + spec_item("b-spec", "")));
}

TEST(Package, IdentifiersAreFreshLowerCaseVersion4Uuids) {
  const std::string a = new_uuid();
  const std::string b = new_uuid();
  EXPECT_TRUE(std::regex_match(a, kUuid)) << a;
  EXPECT_TRUE(std::regex_match(b, kUuid)) << b;
  // Two draws in a row must differ, so identifiers are not fixed or cached.
  EXPECT_NE(a, b);
}

TEST(Package, WritesSpecificationWeightsAndManifest) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "flow-c64-t1.mlpackage";  // parents are created too
  mil::Finished program = small_program();
  ASSERT_TRUE(program.weights.has_value());
  // The weights are copied before they are moved into the writer, so the file can be compared
  // against them afterwards.
  const std::vector<std::uint8_t> weights = *program.weights;
  ASSERT_TRUE(write_mlpackage_with_weights(dir, *program.model, std::move(program.weights)).has_value());

  const fs::path data = dir / "Data" / "com.apple.CoreML";
  spec::Model decoded;
  ASSERT_TRUE(decoded.ParseFromString(read_text(data / "model.mlmodel")));
  // The comparison is field by field, so it does not depend on how the fields were ordered in the
  // encoded bytes.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, *program.model));
  EXPECT_EQ(read_bytes(data / "weights" / "weight.bin"), weights);

  const std::string manifest = read_text(dir / "Manifest.json");
  const std::vector<std::string> ids = identifiers(manifest);
  ASSERT_EQ(ids.size(), 2u) << manifest;
  for (const std::string& id : ids) EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  // Root is the model file; whichever identifier sorts first is printed first.
  const std::string root_id = manifest.substr(manifest.rfind(": \"") + 3, 36);
  ASSERT_TRUE(root_id == ids[0] || root_id == ids[1]) << manifest;
  const std::string weights_id = root_id == ids[0] ? ids[1] : ids[0];
  // The expected order follows the string comparison of the two random UUIDs. Either item may
  // print first.
  const std::string items = root_id < weights_id ? spec_item(root_id, ",") + weights_item(weights_id, "")
                                                 : weights_item(weights_id, ",") + spec_item(root_id, "");
  EXPECT_EQ(manifest, manifest_text(root_id, items));
}

TEST(Package, WithoutWeightsHasNoWeightsFolderAndOneItem) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "mimi-c116.mlpackage";
  const mil::Finished program = no_weights_program();
  ASSERT_FALSE(program.weights.has_value());
  ASSERT_TRUE(write_mlpackage_with_weights(dir, *program.model, std::nullopt).has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "Data" / "com.apple.CoreML" / "model.mlmodel"));
  // With no weights, the weights folder is never created.
  EXPECT_FALSE(fs::exists(dir / "Data" / "com.apple.CoreML" / "weights"));
  const std::string manifest = read_text(dir / "Manifest.json");
  const std::vector<std::string> ids = identifiers(manifest);
  ASSERT_EQ(ids.size(), 1u) << manifest;
  EXPECT_EQ(manifest, manifest_text(ids[0], spec_item(ids[0], "")));

  // A second export of the same model draws new identifiers.
  ASSERT_TRUE(write_mlpackage_with_weights(dir, *program.model, std::nullopt).has_value());
  const std::vector<std::string> again = identifiers(read_text(dir / "Manifest.json"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], ids[0]);
}

TEST(Package, RewritingReplacesItsFilesAndLeavesOthersAlone) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "graph.mlpackage";
  const fs::path data = dir / "Data" / "com.apple.CoreML";
  mil::Finished with_weights = small_program();
  ASSERT_TRUE(write_mlpackage_with_weights(dir, *with_weights.model, std::move(with_weights.weights)).has_value());
  write_text(dir / "notes.txt", "kept");
  // 100000 bytes is far longer than the new model. Had the file not been truncated, the trailing
  // 'x's would make the parse below fail.
  write_text(data / "model.mlmodel", std::string(100000, 'x'));  // longer than the new file: must be truncated

  const mil::Finished program = no_weights_program();
  ASSERT_TRUE(write_mlpackage_with_weights(dir, *program.model, std::nullopt).has_value());
  spec::Model decoded;
  ASSERT_TRUE(decoded.ParseFromString(read_text(data / "model.mlmodel")));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, *program.model));
  EXPECT_EQ(read_text(dir / "notes.txt"), "kept");
  // The earlier weight file stays on disk, unlisted.
  EXPECT_TRUE(fs::is_regular_file(data / "weights" / "weight.bin"));
  EXPECT_EQ(identifiers(read_text(dir / "Manifest.json")).size(), 1u);
}

TEST(Package, ReportsTheFailingStepWithItsPath) {
  TempDir tmp;
  const mil::Finished program = no_weights_program();

  // A plain file where the Data folder belongs.
  const fs::path blocked = tmp.path() / "blocked.mlpackage";
  // With a plain file named Data, creating the Data folder fails. The error must name that path,
  // and writing stops before the manifest.
  fs::create_directories(blocked);
  write_text(blocked / "Data", "");
  auto r = write_mlpackage_with_weights(blocked, *program.model, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find((blocked / "Data").string()), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(blocked / "Manifest.json"));

  // A folder where the model file belongs: the folders stay created.
  const fs::path occupied = tmp.path() / "occupied.mlpackage";
  // A folder where model.mlmodel belongs makes the open fail. The message is "open", the path,
  // then the system's text for EISDIR.
  fs::create_directories(occupied / "Data" / "com.apple.CoreML" / "model.mlmodel");
  r = write_mlpackage_with_weights(occupied, *program.model, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("open {}: Is a directory",
                                   (occupied / "Data" / "com.apple.CoreML" / "model.mlmodel").string()));
}

// The written model file, decoded by protoc against our schema, is the
// intended program field by field (testdata/small_program.txtpb, by hand).
TEST(Package, DecodesWithProtocToTheIntendedProgram) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "small.mlpackage";
  mil::Finished program = small_program();
  ASSERT_TRUE(write_mlpackage_with_weights(dir, *program.model, std::move(program.weights)).has_value());
  // VTTS_PROTOC, VTTS_COREML_PROTO_DIR and VTTS_SOURCE_DIR are macros defined by the build. Paths
  // are single-quoted for the shell, and the model file is fed to protoc's stdin.
  const std::string command =
      fmt::format("'{}' --decode=CoreML.Specification.Model -I '{}' coreml/model.proto < '{}'", VTTS_PROTOC,
                  VTTS_COREML_PROTO_DIR, (dir / "Data" / "com.apple.CoreML" / "model.mlmodel").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char buf[4096];
  // Reads protoc's decoded text output in 4096-byte chunks until fread returns zero.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) decoded.append(buf, n);
  // A zero status from pclose means protoc exited successfully, so it accepted the bytes as a
  // Model.
  ASSERT_EQ(::pclose(pipe), 0) << command;
  EXPECT_EQ(decoded, read_text(fs::path(VTTS_SOURCE_DIR) / "vtts-coreml/src/package/testdata/small_program.txtpb"));
}

}  // namespace
}  // namespace vtts_coreml::package
