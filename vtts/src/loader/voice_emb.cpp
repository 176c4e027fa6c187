/*
 * Loads a voice embedding from a safetensors file and, when asked, checks the model variant the
 * file declares. load_voice_emb opens the file through the weight store and lets
 * voice_emb_from_store pick and reshape one tensor. Latents go on to project_latents; only after
 * that is the raw header read again with read_safetensors_header so check_model_ext can find
 * __metadata__.model_ext, which puts shape and projection faults ahead of metadata ones. The small
 * JSON walk reads only that one field yet requires the whole header to parse.
 * safetensors_header_from_bytes splits the header from an in-memory buffer the same way.
 */
#include "loader/voice_emb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/trace.hpp"
#include "base/unique_fd.hpp"
#include "detail/json_reader.hpp"
#include "detail/path_text.hpp"
#include "detail/quote.hpp"
#include "tensor/ops.hpp"

namespace vtts::loader {

namespace {

// Tensor names chosen by voice_emb_from_store: a ready embedding first, then latents that need
// projecting.
constexpr std::string_view emb_name = "emb";
constexpr std::string_view latents_name = "speaker_wavs";
// Spelled out again for the error text; it has the same text as speaker_proj_name in
// speaker_proj.hpp.
constexpr std::string_view proj_name = "flow_lm.speaker_proj_weight";

std::string not_safetensors(std::string_view what) { return fmt::format("{} does not look like a safetensors file", what); }

// Fills `out` whole from the file's current position.
std::expected<void, tensor::IoError> read_exact(int fd, std::span<std::byte> out) {
  // Short reads are normal for pipes, so the loop reads until the span is empty; EINTR retries,
  // and a zero-byte read before then means the input ended too soon.
  while (!out.empty()) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(tensor::IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(tensor::IoError(tensor::IoCategory::UnexpectedEof, "failed to fill whole buffer"));
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

uint64_t le_u64(std::span<const std::byte, 8> bytes) noexcept {
  uint64_t n = 0;
  // Byte i supplies bits 8i to 8i+7, so bytes 02 01 00 00 00 00 00 00 give 0x0102 = 258 whatever
  // the host's byte order.
  for (std::size_t i = 0; i < 8; ++i) n |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return n;
}

// The metadata's model_ext as one reading of the header: the header must be
// well-formed JSON throughout; a repeated key counts by its last occurrence.
using JsonStatus = detail::JsonStatus;

JsonStatus read_metadata(detail::JsonReader& r, std::optional<std::string>& model_ext) {
  // Reset on entry so the last __metadata__ key decides: a later object without model_ext clears
  // what an earlier one set.
  model_ext.reset();
  // A __metadata__ that is not an object is skipped after the reset, so it counts as having no
  // model_ext.
  if (r.peek_char() != '{') return r.skip_value();
  return r.read_object("a map", [&](const std::string& key) -> JsonStatus {
    if (key != "model_ext") return r.skip_value();
    if (r.peek_char() != '"') {
      // A value that is not a string clears an earlier string, so "model_ext":"a" followed by
      // "model_ext":3 counts as absent.
      model_ext.reset();
      return r.skip_value();
    }
    std::string text;
    if (auto st = r.read_string(text); !st) return st;
    model_ext = std::move(text);
    return {};
  });
}

std::expected<std::optional<std::string>, json::Error> header_model_ext(std::string_view header) {
  detail::JsonReader r(header);
  std::optional<std::string> model_ext;
  // The top level need not be an object; any other JSON value is skipped and leaves model_ext
  // empty.
  if (r.peek_char() == '{') {
    auto st = r.read_object("a map", [&](const std::string& key) -> JsonStatus {
      return key == "__metadata__" ? read_metadata(r, model_ext) : r.skip_value();
    });
    if (!st) return std::unexpected(std::move(st.error()));
  } else if (auto st = r.skip_value(); !st) {
    return std::unexpected(std::move(st.error()));
  }
  // finish refuses trailing text, so `{"a":1} x` fails even though the object itself parsed.
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
  return model_ext;
}

}  // namespace

Result<tensor::Tensor> load_voice_emb(const std::filesystem::path& path,
                                      const std::optional<std::vector<std::string>>& accepted_ext,
                                      const std::optional<tensor::Tensor>& speaker_proj) {
  // Opening checks the file's offsets, shapes and dtypes, and its failures keep the Tensor kind.
  auto store = tensor::WeightStore::open_safetensors(path);
  if (!store) return std::unexpected(Error::from_tensor(std::move(store.error())));
  const std::string description = fmt::format("voice file {}", detail::path_display(path));
  auto emb = voice_emb_from_store(*store, description, speaker_proj);
  if (!emb) return emb;
  // Only a given list triggers the check; an empty list still reads the header and refuses any
  // string model_ext.
  if (accepted_ext) {
    // The header is read again from the path only after the embedding has loaded, so a shape fault
    // is reported before a model_ext one.
    auto header = read_safetensors_header(path);
    if (!header) return std::unexpected(std::move(header.error()));
    if (auto ok = check_model_ext(*header, description, *accepted_ext); !ok) return std::unexpected(std::move(ok.error()));
  }
  return emb;
}

Result<tensor::Tensor> voice_emb_from_store(const tensor::WeightStore& store, std::string_view description,
                                            const std::optional<tensor::Tensor>& speaker_proj) {
  const std::vector<std::string> names = store.names();
  if (names.empty()) return std::unexpected(Error::invalid_data(fmt::format("no tensors found in {}", description)));

  // Without `emb` or `speaker_wavs` the first name in byte order is taken, so
  // one file always loads the same way (the store's index is sorted).
  std::string_view name = names.front();
  bool is_latents = false;
  // emb is preferred over speaker_wavs, so a file holding both loads without any projection.
  if (store.contains(emb_name)) {
    name = emb_name;
  } else if (store.contains(latents_name)) {
    name = latents_name;
    is_latents = true;
  }
  // find supplies the stored shape, which get is then asked to match, so a tensor of any rank is
  // read and its rank is judged below.
  const tensor::TensorEntry* entry = store.find(name);
  if (entry == nullptr) return std::unexpected(Error::from_tensor(tensor::Error::msg("voice tensor not found")));
  auto values = lift(store.get(name, entry->shape));
  if (!values) return values;

  tensor::Tensor t = std::move(*values);
  const tensor::Shape& shape = t.shape();
  // A [T, D] embedding or [C, T] latents gains a batch of 1, e.g. [3, 4] becomes [1, 3, 4]; rank 3
  // keeps its batch, so [2, 3, 4] stays as stored.
  if (shape.rank() == 2) {
    auto reshaped = lift(t.reshape(tensor::Shape{1, shape[0], shape[1]}));
    if (!reshaped) return reshaped;
    t = std::move(*reshaped);
  } else if (shape.rank() != 3) {
    return std::unexpected(Error::invalid_data(
        fmt::format("voice tensor `{}` in {} has shape {}, expected two or three dimensions", name, description,
                    shape.to_string())));
  }
  // Only speaker_wavs is projected; emb and the fallback tensor are returned as stored, apart from
  // the reshape.
  if (is_latents) return project_latents(t, description, speaker_proj);
  return t;
}

Result<tensor::Tensor> project_latents(const tensor::Tensor& latents, std::string_view description,
                                       const std::optional<tensor::Tensor>& speaker_proj) {
  // Swapping axes 1 and 2 turns channels-first [B, C, T] into [B, T, C], and contiguous lays each
  // frame's C values side by side for linear.
  auto swapped = lift(latents.transpose(1, 2));
  if (!swapped) return swapped;
  auto frames = lift(swapped->contiguous());
  if (!frames) return frames;
  if (!speaker_proj) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "{} holds `{}` latents, but this checkpoint has no speaker projection (`{}`) to turn them into a voice "
        "embedding. A GGUF written by an older `quantize --no-mimi-encoder` dropped it: regenerate the GGUF from the "
        "safetensors checkpoint, or use a precomputed `{}` voice.",
        description, latents_name, proj_name, emb_name)));
  }
  auto dims = lift(frames->dims3("project_latents"));
  if (!dims) return std::unexpected(std::move(dims.error()));
  // dims3 gives [B, T, C], so index 2 is the channel count, which must equal the projection's
  // input width; 3 channels against a [5, 16] projection fail here.
  const std::size_t channels = (*dims)[2];
  const std::size_t proj_in = speaker_proj->dim(1);
  if (channels != proj_in) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "`{}` in {} has {} channels but the speaker projection takes {}", latents_name, description, channels, proj_in)));
  }
  // linear multiplies each frame by the transposed [D, C] weight, giving [B, T, D]: [1, 4, 3] with
  // a [5, 3] projection becomes [1, 4, 5].
  return lift(tensor::linear(*frames, *speaker_proj));
}

Result<void> check_model_ext(std::span<const std::byte> header, std::string_view description,
                             std::span<const std::string> accepted) {
  // The header bytes are viewed as text without copying; a parse failure's message carries the
  // reader's line and column.
  const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
  auto model_ext = header_model_ext(text);
  if (!model_ext) {
    return std::unexpected(Error::invalid_data(
        fmt::format("cannot parse safetensors header of {}: {}", description, model_ext.error().to_string())));
  }
  // A missing model_ext, or one that is not a string, is accepted whatever the list holds,
  // including an empty list.
  if (!*model_ext) return {};
  const std::string& ext = **model_ext;
  // Logged as soon as a string model_ext is found, before matching, so refused values are traced
  // too.
  base::trace::event(base::trace::Level::Info, "vtts::loader", "voice embedding model_ext from metadata",
                     {base::trace::field("voice_model_ext", ext)});
  // The comparison is exact, byte for byte: "B" does not match "b".
  for (const std::string& a : accepted) {
    if (a == ext) return {};
  }
  std::vector<std::string> quoted;
  quoted.reserve(accepted.size());
  // Each accepted value is shown quoted with escapes, so an entry containing a quote stays
  // unambiguous in the message.
  for (const std::string& a : accepted) quoted.push_back(detail::debug_quoted(a));
  return std::unexpected(Error::invalid_data(fmt::format(
      "voice embedding model_ext '{}' is not one of config embeddings_ext [{}]", ext, fmt::join(quoted, ", "))));
}

Result<std::vector<std::byte>> read_safetensors_header(const std::filesystem::path& path) {
  int raw_fd = -1;
  // open is retried while a signal interrupts it; any other failure becomes an Io error with the
  // errno category, such as NotFound.
  do {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) return std::unexpected(Error::from_io(tensor::IoError::from_errno(errno)));
  // Owning the descriptor from here closes it on every return below.
  const base::UniqueFd fd(raw_fd);

  std::array<std::byte, 8> length{};
  if (auto ok = read_exact(fd.get(), length); !ok) return std::unexpected(Error::from_io(std::move(ok.error())));
  const uint64_t n = le_u64(length);
  // Checked before any allocation, so a length near 2^64 cannot ask for a huge buffer; a length
  // equal to the limit is allowed.
  if (n > safetensors_header_max_bytes) {
    return std::unexpected(Error::invalid_data(not_safetensors(detail::path_display(path))));
  }
  // A regular file too short for its length field fails before the buffer is
  // allocated; anything else (a pipe) is read and fails where it ends.
  struct stat st {};
  // The length field has already been read, so a regular file must still hold n bytes: a length of
  // 100 with 99 bytes after it fails here. A failed fstat or a file that is not regular skips this
  // check.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) - 8 < n) {
    return std::unexpected(
        Error::from_io(tensor::IoError(tensor::IoCategory::UnexpectedEof, "failed to fill whole buffer")));
  }
  std::vector<std::byte> header;
  // An allocation can still fail below the limit, so bad_alloc becomes an OutOfMemory Io error
  // instead of escaping.
  try {
    header.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::from_io(tensor::IoError(tensor::IoCategory::OutOfMemory, "out of memory")));
  }
  if (auto ok = read_exact(fd.get(), header); !ok) return std::unexpected(Error::from_io(std::move(ok.error())));
  return header;
}

Result<std::span<const std::byte>> safetensors_header_from_bytes(std::span<const std::byte> bytes,
                                                                 std::string_view description) {
  // Fewer than 8 bytes cannot hold the length field.
  if (bytes.size() < 8) return std::unexpected(Error::invalid_data(not_safetensors(description)));
  const uint64_t n = le_u64(bytes.first<8>());
  // Compares n with size - 8 instead of adding 8 to n, so a length like UINT64_MAX - 7 cannot wrap
  // around and pass.
  if (n > bytes.size() - 8) return std::unexpected(Error::invalid_data(not_safetensors(description)));
  // The returned span points into `bytes` and stays valid only as long as they do.
  return bytes.subspan(8, static_cast<std::size_t>(n));
}

}  // namespace vtts::loader
