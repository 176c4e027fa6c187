#pragma once
// 32-bit float mono WAV (IEEE float format 3) writing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "tensor/error.hpp"
#include "tensor/result.hpp"

namespace wav {

[[nodiscard]] tensor::Result<void> write(std::FILE* out, std::span<const float> pcm, uint32_t sample_rate_hz);
[[nodiscard]] tensor::Result<void> write_file(const std::filesystem::path& path, std::span<const float> pcm,
                                              uint32_t sample_rate_hz);

}  // namespace wav
