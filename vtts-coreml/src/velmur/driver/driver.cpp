// Loading, the key/value ring, one flow prediction and voice conditioning.
#include "velmur/driver/driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tensor/half.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "weights/weights.hpp"

namespace vtts_coreml::velmur::driver {
namespace fs = std::filesystem;

namespace {

// The value of a closed mask cell; open cells hold 0. It is finite and well inside float16 range,
// so it survives the graphs' float16 inputs.
constexpr float kMasked = -10000.0f;

std::vector<float> copy_of(std::span<const float> values) { return {values.begin(), values.end()}; }

}  // namespace

// The test used < prefill_len catches a sum that wrapped. With ctx 40 and prefill 16: 20 frames
// leave 4, 24 frames leave exactly 0, and 30 frames give used 46 > 40 and so 0.
std::size_t room(const DriverConfig& c) {
  const std::size_t used = c.prefill_len + c.max_frames;
  return used < c.prefill_len || used > c.ctx ? 0 : c.ctx - used;
}

// Row i is position p + i, and column j divides it by 10000^(j / half). With p 5 and half 4, row 0
// holds angles 5, 0.5, 0.05 and 0.005.
Rotary flow_rotary(std::size_t p, std::size_t t, std::size_t half) {
  Rotary r{std::vector<float>(t * half), std::vector<float>(t * half)};
  const float h = static_cast<float>(half);
  for (std::size_t i = 0; i < t; ++i) {
    const float q = static_cast<float>(p + i);
    for (std::size_t j = 0; j < half; ++j) {
      const float angle = q / std::pow(10000.0f, static_cast<float>(j) / h);
      r.cos[i * half + j] = std::cos(angle);
      r.sin[i * half + j] = std::sin(angle);
    }
  }
  return r;
}

// Columns 0 .. ctx - 1 copy the ring's valid flags into every row; column ctx + k opens for rows i
// ≥ k. With valid {T, F, T, F} and t 3, row 1 opens columns 0, 2, 4 and 5 of 7.
std::vector<float> flow_mask(const std::vector<bool>& valid, std::size_t t) {
  const std::size_t ctx = valid.size(), cols = ctx + t;
  std::vector<float> mask(t * cols, kMasked);
  for (std::size_t i = 0; i < t; ++i) {
    float* row = mask.data() + i * cols;
    for (std::size_t c = 0; c < ctx; ++c)
      if (valid[c]) row[c] = 0.0f;
    for (std::size_t k = 0; k <= i; ++k) row[ctx + k] = 0.0f;
  }
  return mask;
}

// Positions continue across frames as 16·n + i, so row 3 of frame 2 is position 35. Each of the 32
// angles is written to two adjacent columns.
Rotary mimi_rotary(std::size_t n) {
  Rotary r{std::vector<float>(16 * 64), std::vector<float>(16 * 64)};
  for (std::size_t i = 0; i < 16; ++i) {
    const float q = static_cast<float>(16 * n + i);
    for (std::size_t k = 0; k < 32; ++k) {
      const float angle = q / std::pow(10000.0f, static_cast<float>(k) / 32.0f);
      const float c = std::cos(angle), s = std::sin(angle);
      r.cos[i * 64 + 2 * k] = r.cos[i * 64 + 2 * k + 1] = c;
      r.sin[i * 64 + 2 * k] = r.sin[i * 64 + 2 * k + 1] = s;
    }
  }
  return r;
}

// The band c ∈ [i, i + window] is cut at the last column, and 16·n + c ≥ window closes columns
// that would lie before the stream's first position. With window 8 at frame 0, row 0 opens only
// column 8 and row 15 opens 15 .. 23. From frame 1 on, 16·n alone reaches 8, so only the band
// remains.
std::vector<float> mimi_mask(std::size_t n, std::size_t window) {
  const std::size_t cols = window + 16;
  std::vector<float> mask(16 * cols, kMasked);
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t c = i; c <= i + window && c < cols; ++c)
      if (16 * n + c >= window) mask[i * cols + c] = 0.0f;
  return mask;
}

// Before the crossing remaining_ is empty, and the negated comparison lets NaN count as not
// crossing. On the crossing frame, extra 0 stops at once. Otherwise extra - 1 further calls count
// down and the next call stops, whatever values they carry: with extra 1 and a crossing at frame
// 10, frame 11 is the last.
bool EndOfSpeech::stop_after(float eos) {
  if (!remaining_) {
    if (!(eos > threshold_)) return false;
    if (extra_ == 0) return true;
    remaining_ = extra_ - 1;
    return false;
  }
  if (*remaining_ == 0) return true;
  --*remaining_;
  return false;
}

// ---- Ring ---------------------------------------------------------------

Result<Ring> Ring::create(const DriverConfig& c, std::size_t ctx) {
  // Checked before the division below, so heads 0 never divides by zero.
  if (c.heads == 0) return std::unexpected("the model has 0 attention heads; the head width d / heads needs at least 1");
  const std::size_t shape[] = {c.layers, c.heads, ctx, c.d / c.heads};
  Ring r;
  auto k = run::Buf::create(shape);
  if (!k) return std::unexpected(k.error());
  auto v = run::Buf::create(shape);
  if (!v) return std::unexpected(v.error());
  r.k = std::move(*k);
  r.v = std::move(*v);
  // Every slot starts closed to attention and pos starts at 0.
  r.valid.assign(ctx, false);
  return r;
}

void Ring::reset() {
  // All-zero bytes read as float16 zero, so this empties the ring whatever the strides pad.
  const auto zero = [](std::span<std::byte> bytes) { std::memset(bytes.data(), 0, bytes.size()); };
  k.with_bytes_mut(zero);
  v.with_bytes_mut(zero);
  std::fill(valid.begin(), valid.end(), false);
  pos = 0;
}

// Takes the write position too, so the copy continues at the same slot; both rings must share one
// shape.
void Ring::copy_from(const Ring& src) {
  k.copy_from(src.k);
  v.copy_from(src.v);
  valid = src.valid;
  pos = src.pos;
}

// Returns without writing when the buffer is not 4-D, when ctx is 0, or when rows holds fewer than
// t rows of layers × heads × hd. The max keeps an empty shape from dividing by zero.
void ring_write(run::Buf& buffer, std::span<const float> rows, std::size_t t, std::size_t pos) {
  const auto shape = run::sizes_of(buffer.array().shape());
  const auto strides = run::sizes_of(buffer.array().strides());
  if (shape.size() != 4 || strides.size() != 4) return;
  const std::size_t layers = shape[0], heads = shape[1], ctx = shape[2], hd = shape[3];
  if (ctx == 0 || rows.size() / std::max<std::size_t>(1, layers * heads * hd) < t) return;
  // Follows the strides: the platform pads each pixel row (here, each slot).
  buffer.with_bytes_mut([&](std::span<std::byte> bytes) {
    auto* base = reinterpret_cast<std::uint16_t*>(bytes.data());
    for (std::size_t l = 0; l < layers; ++l)
      for (std::size_t h = 0; h < heads; ++h)
        for (std::size_t k = 0; k < t; ++k) {
          const float* src = rows.data() + ((l * heads + h) * t + k) * hd;
          // Strides count 16-bit elements, and slots wrap: pos 39 and t 2 in a ctx of 40 write
          // slots 39 and 0.
          std::uint16_t* dst = base + l * strides[0] + h * strides[1] + ((pos + k) % ctx) * strides[2];
          for (std::size_t x = 0; x < hd; ++x) dst[x * strides[3]] = tensor::f32_to_f16(src[x]);
        }
  });
}

// ---- Flow ---------------------------------------------------------------

Result<Flow> Flow::create(run::Model model, const DriverConfig& c, std::size_t t, std::size_t ctx, const Ring& ring) {
  if (c.heads == 0) return std::unexpected("the model has 0 attention heads; the head width d / heads needs at least 1");
  // Half the head width: d 4 over 2 heads gives head width 2 and one rotary column.
  const std::size_t half = c.d / c.heads / 2;
  const run::InputShape creates[] = {
      {"emb", {1, t, c.d}},          {"cos", {1, 1, t, half}}, {"sin", {1, 1, t, half}},
      {"mask", {1, 1, t, t + ctx}}, {"noise", {1, c.ldim}},
  };
  // The ring's two buffers are bound as the graph's key/value inputs rather than created, so step
  // passes no key or value values.
  const run::BoundBuf binds[] = {{"k_all_in", &ring.k}, {"v_all_in", &ring.v}};
  auto session = model.session(creates, binds);
  if (!session) return std::unexpected(session.error());
  Flow f;
  f.model_ = std::move(model);
  f.session_ = std::move(*session);
  f.d_ = c.d;
  f.heads_ = c.heads;
  f.layers_ = c.layers;
  f.ff_ = c.ff;
  f.ldim_ = c.ldim;
  f.flow_d_ = c.flow_d;
  f.flow_blocks_ = c.flow_blocks;
  f.t_ = t;
  return f;
}

Result<StepOut> Flow::step(Ring& ring, std::size_t p, std::span<const float> emb, std::span<const float> noise,
                           const std::vector<bool>& flags) {
  const std::size_t ctx = ring.valid.size();
  // Checked before anything changes, so a refused step leaves the ring as it was. pos 37 and t 4
  // in ctx 40 report a sequence of 41.
  if (ring.pos > ctx || ctx - ring.pos < t_)
    return std::unexpected(fmt::format("sequence of {} does not fit ctx {}", t_ + ring.pos, ctx));
  const std::size_t half = d_ / heads_ / 2;
  const Rotary rot = flow_rotary(p, t_, half);
  // Built from the flags before this step writes its own slots; the new rows reach each other
  // through the trailing t columns instead.
  const std::vector<float> mask = flow_mask(ring.valid, t_);
  const run::InputValues inputs[] = {
      {"emb", emb}, {"cos", rot.cos}, {"sin", rot.sin}, {"mask", mask}, {"noise", noise},
  };
  auto out = model_.predict(session_, inputs);
  if (!out) return std::unexpected(out.error());
  auto k_new = out->find("k_new");
  if (k_new == out->end()) return std::unexpected("flow LM produced no k_new");
  auto v_new = out->find("v_new");
  if (v_new == out->end()) return std::unexpected("flow LM produced no v_new");
  // A graph returning short rows must not make the ring write read past them.
  const std::size_t want = layers_ * heads_ * t_ * (d_ / heads_);
  // want is layers × heads × t × head width, the count ring_write reads from each buffer.
  for (const auto* kv : {&*k_new, &*v_new})
    if (kv->second.size() < want)
      return std::unexpected(fmt::format("flow LM produced {} {} values, not {} ({} layers, {} heads, {} rows of {})",
                                         kv->second.size(), kv->first, want, layers_, heads_, t_, d_ / heads_));
  ring_write(ring.k, k_new->second, t_, ring.pos);
  ring_write(ring.v, v_new->second, t_, ring.pos);
  // Only as many slots as flags are given change. A false flag stores the row's keys and values
  // but keeps its slot closed in later masks.
  for (std::size_t i = 0; i < flags.size(); ++i) ring.valid[(ring.pos + i) % ctx] = flags[i];
  ring.pos += t_;
  auto latent = out->find("next_latent");
  if (latent == out->end()) return std::unexpected("flow LM produced no latent");
  StepOut result;
  result.latent = std::move(latent->second);
  // A graph with no eos output, or an empty one, leaves eos at 0.
  if (auto eos = out->find("eos"); eos != out->end() && !eos->second.empty()) result.eos = eos->second.front();
  return result;
}

// ---- Velmur: loading and voices ----------------------------------------

Result<run::Model> load(const fs::path& folder, const std::string& name, bool accelerate) {
  const fs::path package = folder / fmt::format("{}.mlpackage", name);
  fs::path compiled = package;
  compiled.replace_extension("mlmodelc");
  return run::Model::load(package, compiled, accelerate);
}

Result<Velmur> Velmur::load(const fs::path& folder, const DriverConfig& config, Voice voice) {
  auto host = Weights::open(folder / "host.safetensors");
  if (!host) return std::unexpected(host.error());
  auto ring = Ring::create(config, config.ctx);
  if (!ring) return std::unexpected(ring.error());

  Velmur m;
  m.config_ = config;
  m.ring_ = std::move(*ring);
  const auto flow = [&](std::size_t t) -> Result<Flow> {
    // Both flow graphs are named by ctx and their row count, and each session is bound to m.ring_.
    auto model = driver::load(folder, flow_lm::package_name(config.ctx, t), config.accelerate);
    if (!model) return std::unexpected(model.error());
    return Flow::create(std::move(*model), config, t, config.ctx, m.ring_);
  };
  // The step graph takes one row per call, the prefill graph prefill_len rows.
  auto step = flow(1);
  if (!step) return std::unexpected(step.error());
  m.step_ = std::move(*step);
  auto prefill = flow(config.prefill_len);
  if (!prefill) return std::unexpected(prefill.error());
  m.prefill_ = std::move(*prefill);
  // The codec always runs on the CPU.
  auto codec = driver::load(folder, mimi::package_name(config.mimi_window), false);
  if (!codec) return std::unexpected(codec.error());
  m.codec_ = std::move(*codec);

  auto conditions = host->data("flow_lm.conditions");
  // The older tensor name is read only when the newer one is missing.
  if (!conditions) conditions = host->data("flow_lm.num_speakers");
  if (!conditions) return std::unexpected("host.safetensors has no `flow_lm.conditions`");
  if (conditions->size() != config.d)
    return std::unexpected(
        fmt::format("the bundle's conditions are {} wide, the model is {}", conditions->size(), config.d));
  m.conditions_ = copy_of(*conditions);
  for (auto [name, dst] : {std::pair{"flow_lm.input_linear.weight", &m.input_linear_},
                           std::pair{"flow_lm.bos_emb", &m.bos_emb_},
                           std::pair{"flow_lm.conditioner.embed.weight", &m.embed_}}) {
    auto values = host->data(name);
    if (!values) return std::unexpected(values.error());
    *dst = copy_of(*values);
  }
  // Releases the opened file once the four host tables are copied out.
  host = Weights{};

  if (auto set = m.set_voice(std::move(voice)); !set) return std::unexpected(set.error());

  // Warm-up: the first prediction of each graph pays its first-use cost here,
  // not in the first spoken chunk. Generation restores the primed ring, so
  // moving the live one on does no harm.
  const std::vector<float> rows(config.prefill_len * config.d, 0.0f), noise(config.ldim, 0.0f);
  // Zero rows at the voice's end with every flag false, so they take slots that no later mask
  // opens; the noise is zero too.
  auto warm = m.prefill_.step(m.ring_, m.voice_.positions, rows, noise, std::vector<bool>(config.prefill_len, false));
  if (!warm) return std::unexpected(warm.error());
  // A throwaway stream decodes frame 0 of a zero latent and is dropped.
  auto stream = MimiStream::create(m.codec_, config.mimi_window, config.ldim);
  if (!stream) return std::unexpected(stream.error());
  auto pcm = stream->decode(0, noise);
  if (!pcm) return std::unexpected(pcm.error());
  return m;
}

Result<void> Velmur::set_voice(Voice voice) {
  const std::size_t d = config_.d;
  // All three checks come before voice_ changes, so a refused voice leaves the old one and its
  // primed ring. Room 16 refuses 17 positions. The overflow test stops a wrapped positions × d
  // from matching a short emb.
  if (voice.positions > room(config_))
    return std::unexpected(
        fmt::format("a {}-position voice does not fit: room for {}", voice.positions, room(config_)));
  std::size_t want = 0;
  if (__builtin_mul_overflow(voice.positions, d, &want) || voice.emb.size() != want)
    return std::unexpected(
        fmt::format("the voice has {} values, not {} positions of {}", voice.emb.size(), voice.positions, d));
  if (voice.conditions && voice.conditions->size() != d)
    return std::unexpected(
        fmt::format("the voice's conditions are {} wide, the model is {}", voice.conditions->size(), d));
  voice_ = std::move(voice);
  // Dropped before conditioning, so a failure below leaves the new voice without a primed ring.
  primed_.reset();
  if (auto done = condition(); !done) return done;
  auto snapshot = Ring::create(config_, config_.ctx);
  if (!snapshot) return std::unexpected(snapshot.error());
  // A separate ring, so chunks can move the live ring on and still start again from this one.
  snapshot->copy_from(ring_);
  primed_ = std::move(*snapshot);
  return {};
}

Result<void> Velmur::condition() {
  // Each voice row runs through the step graph at its own position, with flag true and zero noise.
  // Only the ring it leaves matters: 3 rows give pos 3 and slots 0 .. 2 open.
  ring_.reset();
  const std::size_t d = config_.d;
  const std::vector<float> noise(config_.ldim, 0.0f);
  const std::vector<bool> flag{true};
  for (std::size_t r = 0; r < voice_.positions; ++r) {
    auto out = step_.step(ring_, r, std::span(voice_.emb).subspan(r * d, d), noise, flag);
    if (!out) return std::unexpected(out.error());
  }
  return {};
}

}  // namespace vtts_coreml::velmur::driver
