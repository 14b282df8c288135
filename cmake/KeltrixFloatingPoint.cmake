# Every phase, roughness and key operation must be one IEEE single-precision
# operation: no contraction into fused multiply-adds, no fast-math, no x87
# excess precision. keltrix_strict_fp carries these flags to every target that
# computes or checks such values.
add_library(keltrix_strict_fp INTERFACE)
target_compile_options(keltrix_strict_fp INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-ffp-contract=off -fno-fast-math>
  $<$<CXX_COMPILER_ID:MSVC>:/fp:precise>)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  # 32-bit x86 would otherwise compute in x87 registers.
  target_compile_options(keltrix_strict_fp INTERFACE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-msse2 -mfpmath=sse>)
endif()
