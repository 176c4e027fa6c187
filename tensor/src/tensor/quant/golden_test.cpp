// The worked example of the published format notes: one 256-element row per
// type, quantised by the reference quantiser, and its scalar-order dot product
// with a fixed activation row quantised to the partner type. The hex strings
// and result bits are copied verbatim from those notes (appendix A), which were
// produced with the formats' own reference implementation.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/quant/block_type.hpp"

namespace tensor::quant {
namespace {

// One type's expected reference-quantised bytes for example_weights, together with the expected
// f32 bits of that row's dot with the activations quantised to its partner type.
struct WeightVector {
  BlockType type;
  // Compared through bit_cast with the float result, so a result that differs in any bit fails,
  // including one differing only in the sign of a zero.
  std::uint32_t dot_bits;
  // Lowercase hex, two digits per byte in storage order, as to_hex produces. Because it is
  // compared as a whole string, a row of the wrong length fails too.
  std::string_view hex;
};

// Expected bytes of example_activations quantised to one type. Each entry is checked on its own,
// not looked up by the dot test.
struct ActivationVector {
  BlockType type;
  std::string_view hex;
};

// The dot test takes a weight type's partner from type_info and quantises the activations afresh,
// so this table and activation_vectors are checked independently of each other.
const WeightVector weight_vectors[] = {
    {BlockType::Q8_0, 0x40c9d82cu,
     "4d1e81df3d9af856b41270cd2b89e745a2005ebb1977d53390ee4caa0866c321"
     "7fdc2c1e3c96f656b0106fca2984e3439efd5db71777d1318beb4ba50565bf1f"
     "7fd939932c1ef353ad0d6dc72781e1419bfb5bb51575cf2f89e949a30362bd1d"
     "7cd73691f0504d1eac0a68c62481df3d9af856b41270cd2b89e745a2005ebb19"
     "77d53390ee4caa084d1e66c3217fdc3a98f654b10f6dcb2986e4429ffd5bb917"
     "75d2308eec4aa70563c02c1e1f7fd93993f353ad0d6dc72781e1419bfb5bb515"
     "75cf2f89e949a30362bd1d7c4d1ed73593f14fac0a68c62481df3d9af856b412"
     "70cd2b89e745a2005ebb1977d5334d1e90ee4caa0866c3217fdc3a98f654b10f"
     "6dcb2986e4429ffd5bb91775d2308eec"},
    {BlockType::Q8_1, 0x40c9d82cu,
     "4d1e16b381df3d9af856b41270cd2b89e745a2005ebb1977d53390ee4caa0866"
     "c3217fdc2c1eb7a73c96f656b0106fca2984e3439efd5db71777d1318beb4ba5"
     "0565bf1f7fd939932c1ec132f353ad0d6dc72781e1419bfb5bb51575cf2f89e9"
     "49a30362bd1d7cd73691f0504d1ec0bcac0a68c62481df3d9af856b41270cd2b"
     "89e745a2005ebb1977d53390ee4caa084d1ead3866c3217fdc3a98f654b10f6d"
     "cb2986e4429ffd5bb91775d2308eec4aa70563c02c1e8f3a1f7fd93993f353ad"
     "0d6dc72781e1419bfb5bb51575cf2f89e949a30362bd1d7c4d1ea0b8d73593f1"
     "4fac0a68c62481df3d9af856b41270cd2b89e745a2005ebb1977d5334d1e1ab6"
     "90ee4caa0866c3217fdc3a98f654b10f6dcb2986e4429ffd5bb91775d2308eec"},
    {BlockType::Q4_0, 0x40d4560au,
     "402ee046acf258bd1379df358be046acf26820ae740fb953fd9731eb852fca64"
     "0ea842fd202e57bd0379df248ae046acf258be1379df402e0369cf248ae046ac"
     "f258bd1379df358b40ae42ec8620ca741fb953fd9731eb852fca20ae8620da74"
     "1fb953fd9731ec862fca640e402e359bf157bd0369cf248ae046acf258bd40ae"
     "1fb953fda842ec8620ca741fb953fd97"},
    {BlockType::Q4_1, 0x40c83341u,
     "ab2e40bad0369bf257bd1369ce258ae0469cf258772e00ba9bf157ad0368ce24"
     "8ad0469bf257bd13772e20ba57ad0368ce248ad0469bf257bd1379cf772e40ba"
     "0368ce248ad0469bf257bd1379cf258a892e00babd2479df359be157ac0368ce"
     "248ad046892e20ba79df359be157ac0368ce248ad0469bf2772e40ba359bf157"
     "ad0368ce248ad0469bf257bd892e00bae146ac0268bd2479df359be157ac0368"},
    {BlockType::Q5_0, 0x40c42ba1u,
     "402aa4a52d6dc07c38f3bf6b26e2ae5a15d18d49f4c020aa96b6b4a4d81d61a5"
     "fa3e72b7fb3f84c80c5094e9202a5ad2d296ae6a16d29e4905c08c48f3bf7b27"
     "e3af402a96b4b4a515d19d4904c07c38f3bf6b26e2ae5a1540aad2d2969683c8"
     "0c4094d91d61a5ea3e72b7fb4f8420aab4b4a52d1c5095d91e62a6fa3e72c70b"
     "4f84c80d402ad29296b66b27e2ae5a15d19d4904c07c38f3bf6b40aa4b5adad2"
     "2e72b6fb4f83c80c4094d91d61a5ea3e"},
    {BlockType::Q5_1, 0x40cd86d8u,
     "742a40baa4a52d6db07b37e3af6a26d29d5905c18c48f4b0422a00ba69494b5b"
     "27e2ae5a15d19d4904c07c38f3bf6b26422a20ba5ad2d296ae5a15d19d4904c0"
     "7c38f3bf6b26e2ae422a40ba96b4b4a515d19d4904c07c38f3bf6b26e2ae5a15"
     "532a00ba2d2d69697c38f3bf6b26e29e5a15d18d4904c07c532a20ba4b4b5ada"
     "f3bf6b26e29e5a15d18d4904c07c37f3422a40bad29296b66b27e2ae5a15d19d"
     "4904c07c38f3bf6b532a00bab4a5252dd19d4904c07c38f3bf6b26e29e5a15d1"},
    {BlockType::Q8_K, 0x40caddafu,
     "2693c93b81df3d9af856b41270cd2b89e745a2005ebb1977d53390ee4caa0866"
     "c3217fdc3a98f654b10f6dcb2986e4429ffd5bb91775d2308eec4aa70563c01e"
     "7cda3895f351af0d6bc82684e2409dfb59b61472d02e8be947a50361be1c7ad7"
     "3593f14fac0a68c62481df3d9af856b41270cd2b89e745a2005ebb1977d53390"
     "ee4caa0866c3217fdc3a98f654b10f6dcb2986e4429ffd5bb91775d2308eec4a"
     "a70563c01e7cda3895f351af0d6bc82684e2409dfb59b61472d02e8be947a503"
     "61be1c7ad73593f14fac0a68c62481df3d9af856b41270cd2b89e745a2005ebb"
     "1977d53390ee4caa0866c3217fdc3a98f654b10f6dcb2986e4429ffd5bb91775"
     "d2308eec0affd20099ff62002c00f5ffbbff84ff4c001300ddffa6006cff3600"
     "fdffc5ff"},
    {BlockType::Q4_K, 0x40bba57eu,
     "de162c22fefffffcfffdfefecfdcfffea0156bc1278cd3489e045ab0167bc237"
     "8de349ae056ab1267cd2389de459af15268ce248ad0459b0157bd1379ce348ae"
     "046ac0267bd2379df359be156ac1268c9df359be157ac1268ce248ad0459b015"
     "7bd1379ce348ae046ac0267bd2379df3156ac1268cd2489df459b0157bc1378c"
     "e348ae046ab0267bd2379de359ae156a"},
    {BlockType::Q5_K, 0x40c5de14u,
     "8e125322fffdfdfdfffcfeffdfeffdcf326c9936cc9366c9b36499324c9926cc"
     "9366c9336c99364c9b66cdb366d9336c702be7a35f1ad6824d09c5813cf8b46f"
     "2be7935e1ad6824d09c5703cf8a36f2b5e1ad5914d09c4803cf8b36f2be6a25e"
     "1ad5914d09c4703cf7b36f2be6a25e1a3be8b36e2be6925e19c5814c08b4703c"
     "f7a36f2ad6925d19c5814c08b4703be71bd7824e0ab5713de9a4602cd8935f1b"
     "c6824e0ab5713de9a4601cd7935f1bc6"},
    {BlockType::Q6_K, 0x40ca38dau,
     "d158bf37be25ad048b047bf37ad159d0c941ea63eb74fb741d951ea72fc841c9"
     "bf35ad169b048df26be069d147cf38bd1a922c840d85ed77ff57d038b04aa22b"
     "67df58c139b22aa22b931c85fd76ee57ce5ad137b31a902c830f86ec78ff55d1"
     "c841da62eb63fc840d951ea63fb840c9d129b30b931c74fe86de67ff47d129b1"
     "18b1c66cb11b6c861b71c61cb1c76cb22453f9248ef9138ef4538d2452f9248e"
     "d4a209d47e09a37e14a349d4ae09d77ec863be1463c9147ec923bec463bd1463"
     "807f897a867a84877f737d7a81877c89758a"},
};

// Only three types are listed, each checked against the reference quantiser alone.
const ActivationVector activation_vectors[] = {
    {BlockType::Q8_0,
     "0c22810d9925b13dc855e06cf884109b28b340cb57e36ffb86139e2ab642ce5a"
     "e672ab21fd81179a30b449cd63e77c0084199d33b74cd066e97f03871ca036b9"
     "4fd368ec0c227a05911da935c04dd865f07c089420ab38c34fdb67f37f0b9622"
     "ae3ac652de6a0c22f5810d9925b13dc855e06cf884109b28b340cb57e36ffb86"
     "139e2ab642ce5ae6ab2179fd81179a30b449cd63e77c0084199d33b74cd066e9"
     "7f03871ca036b94fd3680c22ed7a05911da935c04dd865f07c089420ab38c34f"
     "db67f37f0b9622ae3ac652de0c226af5810d9925b13dc855e06cf884109b28b3"
     "40cb57e36ffb86139e2ab642ce5aab21e479fd81179a30b449cd63e77c008419"
     "9d33b74cd066e97f03871ca036b94fd3"},
    {BlockType::Q8_1,
     "0c22fcc0810d9925b13dc855e06cf884109b28b340cb57e36ffb86139e2ab642"
     "ce5ae672ab21ccbbfd81179a30b449cd63e77c0084199d33b74cd066e97f0387"
     "1ca036b94fd368ec0c2234437a05911da935c04dd865f07c089420ab38c34fdb"
     "67f37f0b9622ae3ac652de6a0c22f0c3f5810d9925b13dc855e06cf884109b28"
     "b340cb57e36ffb86139e2ab642ce5ae6ab21b23879fd81179a30b449cd63e77c"
     "0084199d33b74cd066e97f03871ca036b94fd3680c224140ed7a05911da935c0"
     "4dd865f07c089420ab38c34fdb67f37f0b9622ae3ac652de0c22d2c06af5810d"
     "9925b13dc855e06cf884109b28b340cb57e36ffb86139e2ab642ce5aab21ffba"
     "e479fd81179a30b449cd63e77c0084199d33b74cd066e97f03871ca036b94fd3"},
    {BlockType::Q8_K,
     "0683413c810d9925b13dc855e06cf884109b28b340cb57e36ffb86139e2ab642"
     "ce5ae672fd8915a12db945d05de874008c18a330bb47d35feb77038e1aa632be"
     "4ad662ed7a05911da935c04dd865f07c089420ab38c34fdb67f37f0b9622ae3a"
     "c652de6af5810d9925b13dc855e06cf884109b28b340cb57e36ffb86139e2ab6"
     "42ce5ae672fd8915a12db945d05de874008c18a330bb47d35feb77038e1aa632"
     "be4ad662ed7a05911da935c04dd865f07c089420ab38c34fdb67f37f0b9622ae"
     "3ac652de6af5810d9925b13dc855e06cf884109b28b340cb57e36ffb86139e2a"
     "b642ce5ae672fd8915a12db945d05de874008c18a330bb47d35feb77038e1aa6"
     "32be4ad6a5fe880067ff460028000901e7fec9ffa9ff89006a004a0029ff0b00"
     "ecffcaff"},
};

// Maps each byte through a 16-entry digit table, high nibble first, so the byte 0xa3 becomes "a3"
// and an empty vector gives an empty string.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    // b is a uint8_t promoted to int, so the shift brings in no sign bits and the index stays
    // within 0-15.
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// x[j] = ((37 j) mod 101 - 50) / 64 and a[j] = ((53 j) mod 97 - 48) / 32.
std::vector<float> example_weights() {
  std::vector<float> x(256);
  // The numerator stays within -50..50 and the divisor is a power of two, so every value is exact
  // in float and the input is identical on every platform. For example, j = 3 gives 111 mod 101 =
  // 10, and 10 - 50 = -40, so -40/64 = -0.625.
  for (int j = 0; j < 256; ++j) x[j] = static_cast<float>((37 * j) % 101 - 50) / 64.0f;
  return x;
}
std::vector<float> example_activations() {
  std::vector<float> a(256);
  // The values are exact in float for the same reason. For example, j = 2 gives 106 mod 97 = 9,
  // and 9 - 48 = -39, so -39/32 = -1.21875; the range is -1.5 to 1.5.
  for (int j = 0; j < 256; ++j) a[j] = static_cast<float>((53 * j) % 97 - 48) / 32.0f;
  return a;
}

// Sizes the output with row_bytes and dereferences the result without a check, so it relies on
// row_bytes having a value for 256 elements of each listed type.
std::vector<std::uint8_t> quantize(BlockType t, const std::vector<float>& x, const Kernels& k) {
  std::vector<std::uint8_t> out(*row_bytes(t, x.size()));
  // No null check on the quantize slot, so whatever table is passed, including those from
  // kernels_for in the dot test, must supply a quantiser for the type.
  k.quantize(x.data(), out.data(), x.size());
  return out;
}

// Checks the scalar reference quantiser alone against the stored hex, byte for byte; a mismatch
// shows as a string diff tagged with the type name.
TEST(QuantGolden, ReferenceQuantiserReproducesPublishedWeightBytes) {
  const auto x = example_weights();
  for (const auto& v : weight_vectors) {
    SCOPED_TRACE(to_string(v.type));
    EXPECT_EQ(to_hex(quantize(v.type, x, type_info(v.type).ref)), v.hex);
  }
}

// Runs the same byte-for-byte check for the activation rows, with example_activations as input.
TEST(QuantGolden, ReferenceQuantiserReproducesPublishedActivationBytes) {
  const auto a = example_activations();
  for (const auto& v : activation_vectors) {
    SCOPED_TRACE(to_string(v.type));
    EXPECT_EQ(to_hex(quantize(v.type, a, type_info(v.type).ref)), v.hex);
  }
}

// Runs the whole pipeline per instruction set: quantise weights and activations with that set's
// tables, take its single-row dot, then require the stored bits exactly. Every vector path must
// therefore match the reference bit for bit, not merely closely.
TEST(QuantGolden, EveryInstructionSetReproducesPublishedDotBits) {
  const auto x = example_weights();
  const auto a = example_activations();
  for (auto isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    // Skipping every set above best_isa() relies on the Isa enumerators being ordered Scalar,
    // Avx2, Avx512, so unsupported sets are never executed.
    if (isa > best_isa()) continue;
    for (const auto& v : weight_vectors) {
      SCOPED_TRACE(std::string(to_string(v.type)) + " " + std::string(to_string(isa)));
      const auto& info = type_info(v.type);
      // Weights are requantised through kernels_for rather than decoded from the stored hex, so
      // the quantiser used for this set is exercised as well.
      const auto w = quantize(v.type, x, kernels_for(v.type, isa));
      const auto q = quantize(info.partner, a, kernels_for(info.partner, isa));
      // x.size() is 256, the element count of both the weight and the activation row.
      const float dot = kernels_for(v.type, isa).dot(w.data(), q.data(), x.size());
      // On failure the float value is printed beside the bit comparison, so the size of the
      // difference is readable.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(dot), v.dot_bits) << dot;
    }
  }
}

}  // namespace
}  // namespace tensor::quant
