/*
 * Builds the weight file image in one growing byte vector. The constructor reserves the zero
 * header, and add pads, appends a 64-byte metadata record and then the raw data. finish pads the
 * tail and fills in the header, so it has to come last.
 */
#include "blob/blob_writer.hpp"

namespace vtts_coreml::blob {
namespace {

constexpr std::size_t kAlign = 64;
constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
constexpr std::uint32_t kStorageVersion = 2;

void put_le(std::uint8_t* at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void pad_to_alignment(std::vector<std::uint8_t>& buf) {
  // Rounds the size up to a multiple of 64 with zero bytes; for example 134 becomes 192, and 128
  // stays 128.
  buf.resize((buf.size() + kAlign - 1) / kAlign * kAlign, 0);
}

}  // namespace

BlobWriter::BlobWriter() : buffer_(kAlign, 0) {}

std::uint64_t BlobWriter::add(std::uint8_t data_type, std::span<const std::uint8_t> data) {
  // Padding happens here rather than after each add, so the previous record's data stays unpadded
  // until the next add or finish.
  pad_to_alignment(buffer_);
  const std::uint64_t r = buffer_.size();
  buffer_.resize(r + kAlign, 0);
  std::uint8_t* meta = buffer_.data() + r;
  put_le(meta + 0, kSentinel, 4);
  put_le(meta + 4, data_type, 4);
  put_le(meta + 8, data.size(), 8);
  put_le(meta + 16, r + kAlign, 8);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  ++count_;
  return r;
}

std::vector<std::uint8_t> BlobWriter::finish() && {
  pad_to_alignment(buffer_);
  put_le(buffer_.data() + 0, count_, 4);
  put_le(buffer_.data() + 4, kStorageVersion, 4);
  return std::move(buffer_);
}

}  // namespace vtts_coreml::blob
