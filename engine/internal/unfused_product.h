// A single-precision product that no compiler can fuse into the addition that
// uses it.
//
// Many compilers contract a * b + c into one fused multiply-add by default
// (GCC everywhere, clang within an expression, any of them with -march=native
// on a machine with FMA), which rounds once instead of twice and so changes
// the bits. The empty asm statement hands the product over as an opaque
// register value: it is rounded to single before the addition sees it,
// whatever the flags, inlining or link-time optimisation. It emits no
// instruction. Where GNU asm is missing, the pragmas that forbid contraction
// do the same work; contraction_check.cpp checks the outcome at run time.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#pragma fp_contract(off)
#elif !defined(__GNUC__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace keltrix {

inline float unfusedProduct(float a, float b) noexcept {
  float product = a * b;
#if defined(KELTRIX_FUSIBLE_PRODUCTS)
  // Only for the test that proves the run-time check catches fused builds.
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE_MATH__)
  __asm__("" : "+x"(product));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(product));
#elif defined(__GNUC__) && defined(__arm__) && defined(__ARM_FP)
  __asm__("" : "+t"(product));
#elif defined(__GNUC__)
  // Any other target: through memory, which also rounds away any wider
  // register format.
  __asm__("" : "+m"(product));
#endif
  return product;
}

}  // namespace keltrix
