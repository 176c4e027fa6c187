/*
 * Maps GGML type ids to block types, sizes rows with divisibility and overflow checks, and chooses
 * kernels per instruction set. IsaTable is built once on first use and holds three rows of kernel
 * sets: the scalar reference, then AVX2 with each null entry taken from scalar, then AVX-512 with
 * each null entry taken from AVX2. best_isa probes the CPU once, and kernels() caches the row for
 * it.
 */
#include "tensor/quant/block_type.hpp"

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "tensor/quant/detail/x86.hpp"

namespace tensor::quant {

// Linear scan of the ten entries; an unknown id gives nullopt.
std::optional<BlockType> block_type_from_ggml_id(std::uint32_t id) noexcept {
  for (const auto& info : type_table) {
    if (info.ggml_id == id) return info.type;
  }
  return std::nullopt;
}

std::expected<std::size_t, Error> row_bytes(BlockType t, std::size_t n) {
  const auto& info = type_info(t);
  // Example: Q4_0 holds 32 elements per block, so n = 4096 passes, while n = 100 fails here.
  if (n % info.block_elems != 0) {
    return std::unexpected(Error::msg(fmt::format("a row of {} elements cannot be held as {}: {} rows need a multiple of {}",
                                                  n, info.name, info.name, info.block_elems)));
  }
  std::size_t bytes;
  // Only the product can overflow, since n / block_elems never exceeds n; 4096 Q4_0 elements give
  // 128 blocks of sizeof(BlockQ4_0) bytes each.
  if (__builtin_mul_overflow(n / info.block_elems, info.block_bytes, &bytes)) {
    return std::unexpected(Error::msg(fmt::format("a {} row of {} elements is too large", info.name, n)));
  }
  return bytes;
}

std::string_view to_string(Isa isa) noexcept {
  switch (isa) {
    case Isa::Scalar: return "scalar";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "?";
}

namespace {

#if VTTS_QUANT_X86
// F16C from CPUID leaf 1 (ECX bit 29): clang's __builtin_cpu_supports does not know "f16c".
bool has_f16c() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // A CPU without leaf 1 counts as lacking F16C.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 29)) != 0;
}
#endif

Isa detect_isa() noexcept {
#if VTTS_QUANT_X86
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c() &&
                    __builtin_cpu_supports("bmi2");
  // AVX-512 requires the AVX2 set too, because its table row falls back to AVX2 kernels.
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
  if (avx512) return Isa::Avx512;
  if (avx2) return Isa::Avx2;
#endif
  return Isa::Scalar;
}

// Per instruction set, per type: the variants that exist; null entries fall
// back to the scalar reference (or to the next narrower instruction set).
struct IsaTable {
  // Indexed by the Isa value: 0 scalar, 1 AVX2, 2 AVX-512.
  std::array<std::array<Kernels, block_type_count>, 3> sets{};

  IsaTable() noexcept {
    for (std::size_t t = 0; t < block_type_count; ++t) {
      sets[0][t] = type_table[t].ref;
#if VTTS_QUANT_X86
      const Kernels& v2 = detail::x86::avx2_kernels[t];
      const Kernels& v512 = detail::x86::avx512_kernels[t];
      // Row 1 must be filled before row 2, which falls back to it.
      sets[1][t] = pick(v2, sets[0][t]);
      sets[2][t] = pick(v512, sets[1][t]);
#else
      sets[1][t] = sets[0][t];
      sets[2][t] = sets[0][t];
#endif
    }
  }

  static Kernels pick(const Kernels& wide, const Kernels& fallback) noexcept {
    return {wide.quantize ? wide.quantize : fallback.quantize,
            wide.dequantize ? wide.dequantize : fallback.dequantize, wide.dot ? wide.dot : fallback.dot,
            wide.dot_rows ? wide.dot_rows : fallback.dot_rows};
  }
};

const IsaTable& isa_table() noexcept {
  static const IsaTable table;
  return table;
}

}  // namespace

Isa best_isa() noexcept {
  // The function-local static runs detection once, with initialisation safe across threads.
  static const Isa isa = detect_isa();
  return isa;
}

const Kernels& kernels_for(BlockType t, Isa isa) noexcept {
  return isa_table().sets[static_cast<std::size_t>(isa)][static_cast<std::size_t>(t)];
}

const Kernels& kernels(BlockType t) noexcept {
  // The row pointer is fixed on the first call, so later calls only index.
  static const auto* chosen = &isa_table().sets[static_cast<std::size_t>(best_isa())];
  return (*chosen)[static_cast<std::size_t>(t)];
}

}  // namespace tensor::quant
