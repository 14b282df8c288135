// A single-precision product that the compiler may not fuse into the
// addition that uses it.
//
// Many compilers contract a * b + c into one fused multiply-add by default
// (GCC everywhere, clang within an expression, any of them with -march=native
// on a machine with FMA), which rounds once instead of twice and so changes
// the bits. GCC ignores the pragmas that forbid it, so there the product
// passes through an empty asm statement as an opaque register value: it is
// rounded to single before the addition sees it, whatever the flags, inlining
// or link-time optimisation, and no instruction is emitted. clang honours its
// pragma for the product, and keeps the loops around it vectorisable (an asm
// statement would not); only an explicit -ffp-contract=fast overrides it.
// contraction_check.cpp catches any build in which this fails.
#pragma once

// Four products at once where the scalar code computes in SSE registers too
// (not in x87 ones), so that both give the same bits.
#if defined(__SSE2__) && defined(__SSE_MATH__)
#define KELTRIX_UNFUSED_PRODUCT_FOUR 1
#include <emmintrin.h>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#pragma fp_contract(off)
#elif !defined(__GNUC__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace keltrix {

inline float unfusedProduct(float a, float b) noexcept {
#if defined(KELTRIX_FUSIBLE_PRODUCTS)
  // Only for the test that proves the run-time check catches fused builds.
  return a * b;
#elif defined(__clang__)
#pragma clang fp contract(off)
  return a * b;
#elif defined(__GNUC__)
  float product = a * b;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE_MATH__)
  __asm__("" : "+x"(product));
#elif defined(__aarch64__)
  __asm__("" : "+w"(product));
#elif defined(__arm__) && defined(__ARM_FP)
  __asm__("" : "+t"(product));
#else
  // Any other target: through memory, which also rounds away any wider
  // register format.
  __asm__("" : "+m"(product));
#endif
  return product;
#else
  return a * b;
#endif
}

#if defined(KELTRIX_UNFUSED_PRODUCT_FOUR)
// Four products at once, guarded the same way; code vectorised by hand loses
// nothing to the asm statement, so clang takes it too.
inline __m128 unfusedProductFour(__m128 a, __m128 b) noexcept {
  __m128 product = _mm_mul_ps(a, b);
#if !defined(KELTRIX_FUSIBLE_PRODUCTS)
  __asm__("" : "+x"(product));
#endif
  return product;
}
#endif

}  // namespace keltrix
