/*
 * Writes mono 32-bit float samples as a WAV file. write assembles the whole header in a string
 * with little-endian helpers, then writes the header and the samples and flushes. write_file opens
 * the path, calls write and adds the path to any error.
 */
#include "wav.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace wav {
namespace {

void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

tensor::Result<void> write(std::FILE* out, std::span<const float> pcm, uint32_t sample_rate_hz) {
  // RIFF sizes are 32-bit: about 12 hours of 24 kHz audio.
  const uint64_t data_bytes = uint64_t{pcm.size()} * sizeof(float);
  // The 64-byte margin keeps the RIFF size below, which is the data plus 50 header bytes, inside
  // 32 bits.
  if (data_bytes > std::numeric_limits<uint32_t>::max() - 64)
    return std::unexpected(tensor::Error::msg("audio too long for a WAV file (4 GiB of samples)"));
  std::string h;
  h += "RIFF";
  // Counts every byte after this field: "WAVE" 4, the fmt chunk 8 + 18, the fact chunk 12 and the
  // data header 8.
  put_u32(h, static_cast<uint32_t>(4 + 26 + 12 + 8 + data_bytes));
  h += "WAVE";
  h += "fmt ";
  put_u32(h, 18);
  put_u16(h, 3);  // IEEE float
  put_u16(h, 1);  // mono
  put_u32(h, sample_rate_hz);
  // Byte rate is the sample rate times the 4-byte block align of one mono float frame.
  put_u32(h, sample_rate_hz * 4);
  put_u16(h, 4);
  put_u16(h, 32);
  put_u16(h, 0);
  h += "fact";
  put_u32(h, 4);
  put_u32(h, static_cast<uint32_t>(pcm.size()));
  h += "data";
  put_u32(h, static_cast<uint32_t>(data_bytes));
  // Samples are little-endian floats on every machine this builds for.
  if (std::fwrite(h.data(), 1, h.size(), out) != h.size() ||
      std::fwrite(pcm.data(), sizeof(float), pcm.size(), out) != pcm.size() || std::fflush(out) != 0)
    return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno, "write WAV")));
  return {};
}

tensor::Result<void> write_file(const std::filesystem::path& path, std::span<const float> pcm,
                                uint32_t sample_rate_hz) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno)).with_path(path));
  auto r = write(f, pcm, sample_rate_hz);
  // A close failure is reported only when write succeeded, so it never replaces an earlier write
  // error.
  if (std::fclose(f) != 0 && r)
    return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno)).with_path(path));
  if (!r) return std::unexpected(r.error().with_path(path));
  return {};
}

}  // namespace wav
