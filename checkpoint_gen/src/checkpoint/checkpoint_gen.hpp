#pragma once
// Seeded random checkpoints in the real layout, for tests and benchmarks.
//
//   auto spec = checkpoint_gen::tiny();          // or realistic()
//   spec.flow.transcript_sink = SinkKind::WithDropped;
//   auto files = checkpoint_gen::write_checkpoint(dir, spec);
//
// writes dir/config.json, dir/model.safetensors, one GGUF per requested block
// type (the flow transformer's four projections quantised by our own
// quantiser, everything else f32), dir/tokenizer.json (copied or written) and voice
// embedding files under dir/voices. Every tensor is drawn from a generator
// seeded with the seed and the tensor's name, so the same spec and seed give
// the same bytes, and options that add tensors leave the others unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/quant/block_type.hpp"
#include "tensor/result.hpp"
#include "tensor/tensor.hpp"

namespace vtts::checkpoint_gen {

// What a prefix sink of the model holds.
enum class SinkKind : uint8_t { None, Sink, WithDropped };

struct FlowSize {
  uint64_t d_model = 256;
  uint64_t num_heads = 4;
  uint64_t num_layers = 2;
  uint64_t dim_feedforward = 512;
  float max_period = 10000.0f;
  uint64_t n_bins = 600;  // table rows: n_bins + 1; covers the tokenizer's ids
  uint64_t lut_dim = 128;  // != d_model: the conditioner then has an output_proj
  uint64_t flow_dim = 64;
  uint64_t flow_depth = 2;
  uint64_t ldim = 8;
  std::optional<std::string> gelu;  // "tanh" | "erf"; absent: resolved by model_id
  std::string flow_type = "lsd";
  bool learnt_padding = true;       // conditioner.learnt_padding
  SinkKind speaker_sink = SinkKind::None;     // prefix_sinks.speaker_wavs
  SinkKind transcript_sink = SinkKind::None;  // prefix_sinks.transcript_in_segment
  bool speaker_proj = true;  // flow_lm.speaker_proj_weight
};

struct CodecSize {
  uint64_t channels = 1;
  uint64_t sample_rate = 24000;
  double frame_rate = 12.5;
  uint64_t dimension = 16;
  uint64_t n_filters = 2;
  uint64_t n_residual_layers = 1;
  std::vector<uint64_t> ratios{6, 5, 4};
  uint64_t kernel_size = 7;
  uint64_t last_kernel_size = 3;
  uint64_t residual_kernel_size = 3;
  uint64_t dilation_base = 2;
  uint64_t compress = 2;
  uint64_t transformer_d_model = 16;
  uint64_t transformer_num_heads = 2;
  uint64_t transformer_num_layers = 1;
  uint64_t transformer_context = 20;
  uint64_t transformer_dim_feedforward = 32;
  std::optional<uint64_t> decoder_dimension;
  std::optional<uint64_t> inner_dim;
  bool downsample_channel_wise = false;
  std::optional<std::string> gelu;
};

struct VoiceSpec {
  std::string name;
  uint64_t frames = 4;
  bool as_latents = false;  // `speaker_wavs` codec latents instead of an `emb` embedding
};

// A voice carried in the weights: its latents tensor under `prefix`, listed
// in config.json's `voices`.
struct BakedVoiceSpec {
  std::string name;
  std::string prefix;  // the tensor's name, written as is (never legacy-renamed)
  // Empty: [1, C, frames] with C the voice encoder's latent width.
  std::vector<uint64_t> shape;
  uint64_t frames = 3;
  std::map<std::string, std::string> conditions;
  bool is_stored = true;  // false: listed in config.json only
};

struct CheckpointSpec {
  FlowSize flow;
  CodecSize codec;  // the `mimi` section: decoder, and encoder unless speaker_codec is set
  // A `speaker_mimi` section: the voice encoder under this prefix with its own sizes.
  std::optional<std::pair<std::string, CodecSize>> speaker_codec;
  bool codec_encoder = true;    // write the encoder's tensors
  bool quantizer_bias = true;   // mimi.quantizer.output_proj.bias
  uint64_t lsd_decode_steps = 1;
  float eos_threshold = -4.0f;
  bool cfg_null_text_empty = false;
  bool cfg_null_audio_empty = false;
  std::optional<std::pair<std::string, uint64_t>> model_id;  // (sig, epoch)
  uint64_t seed = 42;
  // GGUF files to write: file name -> block type of the flow transformer's projections.
  std::map<std::string, tensor::quant::BlockType> gguf;
  std::filesystem::path tokenizer_source;  // copied to tokenizer.json when not empty
  std::string tokenizer_json;  // else written as tokenizer.json when not empty
  std::vector<VoiceSpec> voices;
  std::vector<BakedVoiceSpec> baked_voices;
  // Store the weights under the names older checkpoints used
  // ("mimi.model.decoder...", "flow_lm.backbone...") and add the
  // training-only tensors those carried, which loaders leave out.
  bool legacy_names = false;
  // Further small tensors under exactly these names, read by nobody.
  std::vector<std::string> extra_tensors;
};

// The repository's unigram tokenizer (tokenizers/testdata/unigram.json), built
// into the library so that programs write checkpoints without the source tree.
std::string_view unigram_tokenizer_json();

// Small sizes for tests: codec at 24 kHz, 12.5 frames per second, 1920
// samples per frame with 2..16 channels; flow width 256 (a multiple of the
// 256-element super-blocks, so every block type quantises it).
CheckpointSpec tiny();
// Benchmark sizes: flow width 1024, 16 heads, 6 layers, feed-forward 4096,
// latent 32, flow head 512 x 6; the codec at 512 channels with a two-layer
// 8-head transformer and ratios 6, 5, 4 behind a 16x latent upsampling.
CheckpointSpec realistic();
// What the Core ML graphs take, small where the graphs allow: the realistic
// codec (its sizes are fixed in the codec graph) with an attention window of
// `window` earlier positions, no quantizer bias and exact GELU everywhere; a
// flow model of width 32 (2 heads, 2 layers) with latent width 32 and a flow
// head of width 16 with one block; no codec encoder.
CheckpointSpec exportable(uint64_t window = 24);

// The tensors of a checkpoint under their full names (f32), as stored in its
// files (legacy names and extra tensors included).
[[nodiscard]] tensor::Result<std::map<std::string, tensor::Tensor>> make_weights(const CheckpointSpec& spec);
// The config.json text.
std::string config_json(const CheckpointSpec& spec);

// The name an older checkpoint stored the tensor of this current name under.
std::string legacy_name(std::string_view current);

// The width C of voice latents: the voice encoder's latent dimension.
uint64_t voice_latent_dim(const CheckpointSpec& spec);

// The names of the tensors that are stored block-quantised in a GGUF file
// (under current or legacy names).
bool is_quantised_projection(const std::string& name);

struct CheckpointFiles {
  std::filesystem::path dir;
  std::filesystem::path config;
  std::filesystem::path safetensors;
  std::map<std::string, std::filesystem::path> gguf;  // by file name
  std::optional<std::filesystem::path> tokenizer;
  std::vector<std::filesystem::path> voices;
};

// Writes the checkpoint into `dir` in place, for tests and benchmarks that
// write into folders of their own: `dir` is created when missing, a file
// already at one of the checkpoint's names is replaced (a link there is
// followed), and a run that fails or is killed leaves what it wrote so far.
// A folder a user names goes through write_checkpoint_folder
// (checkpoint_folder.hpp), which never touches what stands there.
[[nodiscard]] tensor::Result<CheckpointFiles> write_checkpoint(const std::filesystem::path& dir,
                                                               const CheckpointSpec& spec);
// The same, telling `progress` before each step ("writing config.json",
// "making the weights", "writing model.safetensors", ...
// "writing voices/NAME.safetensors"), and so before each change to `dir`
// but the first (creating it and its voices folder).
[[nodiscard]] tensor::Result<CheckpointFiles> write_checkpoint(const std::filesystem::path& dir,
                                                               const CheckpointSpec& spec,
                                                               const std::function<void(std::string_view)>& progress);

// The realistic checkpoint that the benchmarks share: written into `dir` with
// the given tokenizer the first time, reused afterwards (writing it takes
// seconds). Returns its spec.
[[nodiscard]] tensor::Result<CheckpointSpec> realistic_in(const std::filesystem::path& dir,
                                                          std::string tokenizer_source);

}  // namespace vtts::checkpoint_gen
