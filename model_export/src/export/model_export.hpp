#pragma once
// Turns a CPU checkpoint folder (config.json, model.safetensors,
// tokenizer.json, voices/*.safetensors) into a Core ML model folder:
//   bundle.json            build number, file list with sizes and SHA-256,
//                          model dimensions and engine settings
//   tokenizer.json         copied
//   host.safetensors       conditions, input projection, bos embedding and
//                          the text embedding table at the model width
//   voices/NAME.safetensors  each voice as `emb` rows of the model width
//   flow-c{ctx}-t1, flow-c{ctx}-t{prefill_len}, mimi-c{window + 16}
//                          .mlpackage graphs
// A checkpoint the graphs cannot reproduce exactly (another flow decode, the
// tanh GELU, prefix sinks, a codec of other sizes...) is refused, naming the
// setting. The folder is written inside a claimed work folder beside its
// target and renamed into place while the claim holds, so a failed export
// leaves nothing behind, what stands at the target stays, and whatever a
// killed export left the next export to the same target removes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vtts::model_export {

struct ExportOptions {
  std::size_t ctx = 512;          // key/value ring positions
  std::size_t prefill_len = 64;   // tokens per text chunk at most
  std::size_t max_frames = 250;   // latent frames per chunk at most (20 s)
  double temperature = 0.7;       // noise temperature of the engine
  std::uint64_t built = 1;        // build number of the folder
  // Progress lines ("building flow-c512-t1 ...", down to "putting the model
  // in place" and "clearing the work folder"); none when empty.
  std::function<void(std::string_view)> progress;
};

// `out` must not exist (its missing parent folders are made once the options
// and the checkpoint's settings pass, before the work) or be an empty folder;
// anything else there (this very export too, left by a run killed once it was
// in place) is refused before
// any work ("... already exists and is not an empty folder") and left as it
// is. A trailing slash names the same folder, and a link to a folder
// names the folder it points at (which is filled; the link stays). An output
// no rename may replace (ending in "." or "..", the current folder, a mount
// point) is refused before any work too. The model takes the empty folder's
// mode (and owner and group where it may). If at the end anything else stands at `out`, nothing there is touched: the finished
// folder stays beside it under a hidden name of the work folders' form, the
// error names both, and each later export to `out` names it again (no
// export removes it). Progress also names such folders found beside `out`.
[[nodiscard]] std::expected<void, std::string> export_model(const std::filesystem::path& checkpoint,
                                                            const std::filesystem::path& out,
                                                            const ExportOptions& options);

}  // namespace vtts::model_export
