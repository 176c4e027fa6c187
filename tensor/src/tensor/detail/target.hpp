#pragma once
// Kernels for an instruction set above the build's baseline, in files of
// their own: VTTS_TARGET_BEGIN(VTTS_TARGET_AVX2) after the file's plain
// includes and VTTS_TARGET_END() at its end compile everything between for
// that set. Only the runtime dispatch calls in, on CPUs that have it.
#define VTTS_TARGET_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define VTTS_TARGET_BEGIN(features) \
  VTTS_TARGET_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define VTTS_TARGET_END() VTTS_TARGET_PRAGMA(clang attribute pop)
#else
#define VTTS_TARGET_BEGIN(features) VTTS_TARGET_PRAGMA(GCC push_options) VTTS_TARGET_PRAGMA(GCC target(features))
#define VTTS_TARGET_END() VTTS_TARGET_PRAGMA(GCC pop_options)
#endif

// The sets the kernel files are built for.
#define VTTS_TARGET_AVX2 "avx2,fma"
#define VTTS_TARGET_AVX512 "avx512f,avx512dq,avx512vl,avx512bw,avx2,fma"
// The quantised kernels also use half floats, bit manipulation and, with
// AVX-512, the byte permutes and the 8-bit dot products.
#define VTTS_TARGET_QUANT_AVX2 "avx2,fma,f16c,bmi2"
#define VTTS_TARGET_QUANT_AVX512 "avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx512vbmi,avx2,fma,f16c,bmi2"
