#include "flow_lm/ziggurat.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace vtts::flow_lm {

namespace {

constexpr double kR = 3.654152885361009;  // where the tail starts
constexpr double kV = 0.00492867323399;   // area of each layer

double pdf(double x) noexcept { return std::exp(-x * x / 2.0); }

ZigguratTables build() {
  ZigguratTables t{};
  t.x[0] = kV / pdf(kR);
  t.x[1] = kR;
  for (int i = 1; i <= 254; ++i) t.x[i + 1] = std::sqrt(-2.0 * std::log(pdf(t.x[i]) + kV / t.x[i]));
  t.x[256] = 0.0;
  for (int i = 0; i <= 256; ++i) t.f[i] = pdf(t.x[i]);
  // The published density table differs from this recomputation by one unit
  // in the last place at three entries; the published values define the
  // sequence (entry 0 is never read).
  t.f[0] = 0.000477467764586655;
  t.f[3] = 0.004037972593371872;
  t.f[94] = 0.2064054063986793;
  return t;
}

// A double in [1, 2) from the top 52 bits of a draw.
double unit_from_bits(uint64_t bits) noexcept {
  return std::bit_cast<double>(uint64_t{1023} << 52 | bits >> 12);
}

// Uniform in the open interval (0, 1).
double open01(ChaCha12& gen) noexcept { return unit_from_bits(gen.next_u64()) - (1.0 - 0x1p-53); }

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build();
  return tables;
}

double standard_normal(ChaCha12& gen) noexcept {
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    const uint64_t bits = gen.next_u64();
    const std::size_t i = bits & 0xff;
    // Sign 0, exponent of 2.0: a double in [2, 4), shifted to [-1, 1).
    const double u = std::bit_cast<double>(uint64_t{1024} << 52 | bits >> 12) - 3.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // The tail beyond R, by Marsaglia's exponential rejection.
      double a, c;
      do {
        a = std::log(open01(gen)) / kR;
        c = std::log(open01(gen));
      } while (-2.0 * c < a * a);
      return u < 0.0 ? a - kR : kR - a;
    }
    const double w = static_cast<double>(gen.next_u64() >> 11) * 0x1p-53;
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * w < pdf(x)) return x;
  }
}

}  // namespace vtts::flow_lm
