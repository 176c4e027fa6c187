// Structure of the built flow and codec graphs: their contract with the
// driver, their constants, and which tensor a failed build names.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <string>
#include <vector>

#include "coreml/mil.pb.h"
#include "coreml/model.pb.h"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/mimi/mimi.hpp"
#include "velmur/testing/graph_weights.hpp"

namespace vtts_coreml::velmur {
namespace {

namespace spec = CoreML::Specification;
namespace milspec = CoreML::Specification::MILSpec;
using testing::exportable_tensors;
using testing::weights_of;

const milspec::Block& body(const mil::Finished& f) {
  // The graph body is the main function's CoreML8 block specialization. at() throws if either is
  // absent.
  return f.model->ml_program().functions().at("main").block_specializations().at("CoreML8");
}

std::vector<std::size_t> dims(const milspec::ValueType& t) {
  std::vector<std::size_t> out;
  // Only constant dimension sizes are read. A dimension without a constant contributes 0.
  for (const auto& d : t.tensor_type().dimensions()) out.push_back(static_cast<std::size_t>(d.constant().size()));
  return out;
}

// "name:shape" of each model input or output, in order, with its array type.
std::vector<std::string> features(const google::protobuf::RepeatedPtrField<spec::FeatureDescription>& list, int& type) {
  std::vector<std::string> out;
  for (const auto& f : list) {
    const auto& a = f.type().multi_array_type();
    // For example, "emb:[1,3,32]".
    out.push_back(fmt::format("{}:[{}]", f.name(), fmt::join(a.shape(), ",")));
    // `type` is overwritten for each feature, so only the last feature's data type reaches the
    // caller.
    type = a.data_type();
  }
  return out;
}

bool is_flow(const std::string& name) { return name.starts_with("flow_lm."); }

// The order in which the flow graph reads its tensors (layers 2, one flow block).
std::vector<std::string> flow_reading_order() {
  std::vector<std::string> names;
  // Both generated transformer layers read the same eight tensors in this order.
  for (int i = 0; i < 2; ++i)
    for (const char* s : {"norm1.weight", "norm1.bias", "self_attn.in_proj.weight", "self_attn.out_proj.weight",
                          "norm2.weight", "norm2.bias", "linear1.weight", "linear2.weight"})
      names.push_back(fmt::format("flow_lm.transformer.layers.{}.{}", i, s));
  for (const char* s : {"out_norm.weight", "out_norm.bias", "out_eos.weight", "out_eos.bias",
                        "flow_net.input_proj.weight", "flow_net.input_proj.bias"})
    names.push_back(fmt::format("flow_lm.{}", s));
  // Each of the two time embedders is read whole before the next one.
  for (int j = 0; j < 2; ++j)
    for (const char* s : {"freqs", "mlp.0.weight", "mlp.0.bias", "mlp.2.weight", "mlp.2.bias", "mlp.3.alpha"})
      names.push_back(fmt::format("flow_lm.flow_net.time_embed.{}.{}", j, s));
  // The generated head has one residual block, block 0, read between cond_embed and final_layer.
  for (const char* s : {"cond_embed.weight", "cond_embed.bias", "res_blocks.0.adaLN_modulation.1.weight",
                        "res_blocks.0.adaLN_modulation.1.bias", "res_blocks.0.in_ln.weight", "res_blocks.0.in_ln.bias",
                        "res_blocks.0.mlp.0.weight", "res_blocks.0.mlp.0.bias", "res_blocks.0.mlp.2.weight",
                        "res_blocks.0.mlp.2.bias", "final_layer.adaLN_modulation.1.weight",
                        "final_layer.adaLN_modulation.1.bias", "final_layer.linear.weight", "final_layer.linear.bias"})
    names.push_back(fmt::format("flow_lm.flow_net.{}", s));
  return names;
}

std::vector<std::string> mimi_reading_order() {
  // The latent normalisation tensors are read before any codec tensor.
  std::vector<std::string> names{"flow_lm.emb_mean", "flow_lm.emb_std", "mimi.quantizer.output_proj.weight",
                                 "mimi.upsample.convtr.convtr.weight"};
  for (int l = 0; l < 2; ++l)
    for (const char* s : {"norm1.weight", "norm1.bias", "self_attn.in_proj.weight", "self_attn.out_proj.weight",
                          "layer_scale_1.scale", "norm2.weight", "norm2.bias", "linear1.weight", "linear2.weight",
                          "layer_scale_2.scale"})
      names.push_back(fmt::format("mimi.decoder_transformer.transformer.layers.{}.{}", l, s));
  names.push_back("mimi.decoder.model.0.conv.weight");
  names.push_back("mimi.decoder.model.0.conv.bias");
  // Each upsampling stage 2, 5 and 8 is followed by a residual block at stage + 1 with two
  // convolutions.
  for (int stage : {2, 5, 8}) {
    names.push_back(fmt::format("mimi.decoder.model.{}.convtr.weight", stage));
    names.push_back(fmt::format("mimi.decoder.model.{}.convtr.bias", stage));
    for (const char* s : {"block.1.conv.weight", "block.1.conv.bias", "block.3.conv.weight", "block.3.conv.bias"})
      names.push_back(fmt::format("mimi.decoder.model.{}.{}", stage + 1, s));
  }
  names.push_back("mimi.decoder.model.11.conv.weight");
  names.push_back("mimi.decoder.model.11.conv.bias");
  return names;
}

TEST(FlowGraph, DeclaresTheDriversInputsAndOutputsInHalfPrecision) {
  const Weights w = weights_of(exportable_tensors(), is_flow);
  // ctx 6 and 3 rows. With d 32 and 2 heads, the head width is 16 and the rotary tables have 8
  // columns. The mask is 3 × (6 + 3) = 9, and k_new holds the 3 new rows.
  auto g = flow_lm::build(w, testing::exportable_config(), 6, 3, false);
  ASSERT_TRUE(g) << g.error();
  int in_type = 0, out_type = 0;
  EXPECT_EQ(features(g->model->description().input(), in_type),
            (std::vector<std::string>{"emb:[1,3,32]", "cos:[1,1,3,8]", "sin:[1,1,3,8]", "mask:[1,1,3,9]",
                                      "noise:[1,32]", "k_all_in:[2,2,6,16]", "v_all_in:[2,2,6,16]"}));
  EXPECT_EQ(features(g->model->description().output(), out_type),
            (std::vector<std::string>{"next_latent:[1,32]", "eos:[1,1]", "k_new:[2,2,3,16]", "v_new:[2,2,3,16]"}));
  EXPECT_EQ(in_type, spec::ArrayFeatureType::FLOAT16);
  EXPECT_EQ(out_type, spec::ArrayFeatureType::FLOAT16);
  EXPECT_EQ(flow_lm::package_name(6, 3), "flow-c6-t3");

  // Every float constant is stored at half precision, and the rotation comes
  // from the cos/sin inputs: no trigonometry, no gather, no time input.
  std::set<std::string> types;
  for (const auto& op : body(*g).operations()) {
    types.insert(op.type());
    if (op.type() != "const") continue;
    // The data type is read from the const op's first output.
    const int dt = op.outputs(0).type().tensor_type().data_type();
    EXPECT_NE(dt, milspec::FLOAT32) << op.outputs(0).name();
  }
  for (const char* banned : {"sin", "cos", "gather"}) EXPECT_FALSE(types.contains(banned)) << banned;
}

TEST(FlowGraph, QueryAndKeyRowsMoveToTheHalfSplitLayout) {
  // d 8, two heads of width 4, rows of one value: row r holds r.
  std::vector<float> rows(24);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i);
  const std::vector<float> want{0, 2, 1, 3, 4, 6, 5, 7,  8, 10, 9, 11, 12, 14, 13, 15,
                                16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(flow_lm::permute_qk_rows(rows, 8, 2, 1), want);
  // Whole rows move: with width 2 row r is (2r, 2r + 1).
  std::vector<float> wide(48);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i);
  const auto moved = flow_lm::permute_qk_rows(wide, 8, 2, 2);
  // Output row 1 is input row 2, so its elements are 4 and 5.
  EXPECT_EQ(moved[2], 4.0f);
  EXPECT_EQ(moved[3], 5.0f);
}

TEST(FlowGraph, RowCountAndNormChangeValuesNotStructure) {
  const Weights w = weights_of(exportable_tensors(), is_flow);
  auto types = [](const mil::Finished& f) {
    std::vector<std::string> out;
    for (const auto& op : body(f).operations()) out.push_back(op.type());
    return out;
  };
  auto rms = flow_lm::build(w, testing::exportable_config(), 8, 1, false);
  auto var = flow_lm::build(w, testing::exportable_config(), 8, 1, true);
  auto prefill = flow_lm::build(w, testing::exportable_config(), 8, 4, false);
  ASSERT_TRUE(rms && var && prefill);
  // Neither the row count nor the choice of norm changes the sequence of op types.
  EXPECT_EQ(types(*rms), types(*var));
  EXPECT_EQ(types(*rms), types(*prefill));
  // The two norms differ in the time constant only.
  int differing = 0;
  const auto& a = body(*rms).operations();
  const auto& b = body(*var).operations();
  for (int i = 0; i < a.size(); ++i)
    if (a[i].type() == "const")
      differing += a[i].attributes().at("val").SerializeAsString() != b[i].attributes().at("val").SerializeAsString();
  EXPECT_EQ(differing, 1);

  // Without flow blocks the head reads no block tensor.
  driver::DriverConfig none = testing::exportable_config();
  // With no blocks, the builder must not ask for res_blocks tensors. The weights below leave them
  // out.
  none.flow_blocks = 0;
  const Weights no_blocks = weights_of(exportable_tensors(),
                                       [](const std::string& n) { return is_flow(n) && !n.contains(".res_blocks."); });
  auto bare = flow_lm::build(no_blocks, none, 8, 1, false);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_LT(body(*bare).operations_size(), a.size());
}

TEST(FlowGraph, NamesTheFirstMissingTensorInReadingOrder) {
  const std::vector<std::string> order = flow_reading_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // Dropping this tensor and the next one names this one: it is read first.
    const std::string next = i + 1 < order.size() ? order[i + 1] : order[i];
    const Weights w = weights_of(exportable_tensors(), [&](const std::string& n) {
      return is_flow(n) && n != order[i] && n != next;
    });
    auto g = flow_lm::build(w, testing::exportable_config(), 4, 1, false);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "missing tensor " + order[i]);
  }
}

TEST(FlowGraph, RefusesSizesItCannotBuildFrom) {
  const Weights w = weights_of(exportable_tensors(), is_flow);
  struct Case {
    const char* what;
    std::size_t d, heads;
    std::string want;
  };
  // heads 32 divides 32 but gives an odd head width of 1. d 16 with 2 heads passes both checks and
  // fails only on the stored projection of 3·32 = 96 rows.
  const Case cases[] = {
      {"heads 0", 32, 0, "flow graph: 0 heads do not divide the model width 32"},
      {"heads not dividing", 32, 3, "flow graph: 3 heads do not divide the model width 32"},
      {"odd head width", 32, 32, "flow graph: the head width 1 is odd; rotary pairs need an even width"},
      {"projection of another width", 16, 2,
       "flow_lm.transformer.layers.0.self_attn.in_proj.weight has shape [96, 32]; the model width 16 needs [48, 16]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver::DriverConfig cfg = testing::exportable_config();
    cfg.d = c.d;
    cfg.heads = c.heads;
    auto g = flow_lm::build(w, cfg, 4, 1, false);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), c.want);
  }
}

// One value per tensor: the codec builder takes shapes as stored.
Weights tiny_codec_weights(const std::set<std::string>& without = {}) {
  testing::TensorMap m;
  for (const std::string& n : mimi_reading_order())
    if (!without.contains(n)) m.emplace(n, tensor::Tensor::zeros(tensor::Shape{1}).value());
  return weights_of(m);
}

TEST(MimiGraph, FollowsTheContractForItsWindow) {
  auto g = mimi::build(tiny_codec_weights(), 116);
  ASSERT_TRUE(g) << g.error();
  int in_type = 0, out_type = 0;
  // 116 is the window: a frame of 16 positions against 116 mask columns.
  std::vector<std::string> want_in{"latent:[1,1,32]", "cos:[1,1,16,64]", "sin:[1,1,16,64]", "mask:[1,1,16,116]"};
  std::vector<std::string> want_out{"pcm:[1,1,1920]"};
  for (const auto& s : mimi::state_spec(116)) {
    want_in.push_back(fmt::format("{}:[{}]", s.name, fmt::join(s.shape, ",")));
    want_out.push_back(fmt::format("{}_out:[{}]", s.name, fmt::join(s.shape, ",")));
  }
  EXPECT_EQ(features(g->model->description().input(), in_type), want_in);
  EXPECT_EQ(features(g->model->description().output(), out_type), want_out);
  EXPECT_EQ(in_type, spec::ArrayFeatureType::FLOAT32);
  EXPECT_EQ(out_type, spec::ArrayFeatureType::FLOAT32);

  // Each layer keeps n - 16 window positions and attends over all n.
  const milspec::Block& block = body(*g);
  int kept = 0, scores = 0;
  for (const auto& op : block.operations()) {
    const auto shape = dims(op.outputs(0).type());
    // 116 - 16 = 100 positions are kept per slice: keys and values in each of the 2 layers, 4 in
    // all. Each layer also has one 16 × 116 score matmul over 8 heads of width 64.
    if (op.type() == "slice_by_index" && shape == std::vector<std::size_t>{1, 8, 100, 64}) ++kept;
    if (op.type() == "matmul" && shape == std::vector<std::size_t>{1, 8, 16, 116}) ++scores;
  }
  EXPECT_EQ(kept, 4);
  EXPECT_EQ(scores, 2);

  // Only the latent projection and the upsampling go without a bias.
  std::vector<bool> has_bias;
  for (const auto& op : block.operations())
    if (op.type() == "conv" || op.type() == "conv_transpose") has_bias.push_back(op.inputs().contains("bias"));
  // 13 convolutions in reading order. The first two are the latent projection and the upsampling.
  const std::vector<bool> want_bias{false, false, true, true, true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(has_bias, want_bias);
  // Nothing but float32 anywhere.
  for (const auto& op : block.operations()) {
    const int dt = op.outputs(0).type().tensor_type().data_type();
    EXPECT_NE(dt, milspec::FLOAT16) << op.outputs(0).name();
  }
}

TEST(MimiGraph, RefusesAWindowNoLongerThanOneFrame) {
  // 16 positions hold only the frame itself and are refused. 17, one more than a frame, is the
  // smallest window accepted.
  auto g = mimi::build(tiny_codec_weights(), 16);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "codec graph: a key/value window of 16 positions does not hold the 16 of one frame and more");
  EXPECT_TRUE(mimi::build(tiny_codec_weights(), 17));
}

TEST(MimiGraph, NamesTheFirstMissingTensorInReadingOrder) {
  const std::vector<std::string> order = mimi_reading_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    const std::string next = i + 1 < order.size() ? order[i + 1] : order[i];
    // Both order[i] and its successor are dropped, so the error must name the one read first.
    auto g = mimi::build(tiny_codec_weights({order[i], next}), 40);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "missing tensor " + order[i]);
  }
}

}  // namespace
}  // namespace vtts_coreml::velmur
