# The engine built as an embedding project would build it, to prove that its
# bits do not depend on the flags:
#  - with the compiler's defaults (no -ffp-contract=off), and -march=native
#    where the tests run on the build machine, must give the reference bits;
#  - with contraction forced on and its safeguard compiled out, must refuse
#    to run.
get_target_property(_engine_sources keltrix_engine SOURCES)
get_target_property(_engine_dir keltrix_engine SOURCE_DIR)
set(keltrix_engine_source_paths "")
foreach(_source IN LISTS _engine_sources)
  cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY "${_engine_dir}")
  list(APPEND keltrix_engine_source_paths "${_source}")
endforeach()

set(_native_flags "")
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang"
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   AND CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_native_flags -march=native)
endif()

find_package(Threads REQUIRED)
function(keltrix_engine_as_embedded name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "OPTIONS;DEFINITIONS")
  add_library(${name} STATIC ${keltrix_engine_source_paths})
  target_include_directories(${name} PUBLIC "${_engine_dir}" "${_engine_dir}/include")
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_link_libraries(${name} PUBLIC Threads::Threads)
  target_compile_options(${name} PRIVATE ${arg_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
endfunction()

# Test names get the build as a suffix: SameBits.Roughness/defaultFlags.
function(keltrix_contraction_test name source engine build)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "" "OPTIONS;LIBRARIES")
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${arg_OPTIONS})
  target_link_libraries(${name} PRIVATE ${engine} ${arg_LIBRARIES} GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_SUFFIX "/${build}"
    PROPERTIES LABELS contraction
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${keltrix_discovery_mode})
endfunction()

keltrix_engine_as_embedded(keltrix_engine_default_flags OPTIONS ${_native_flags})
# -O2: GCC contracts only from there on, whatever the build type.
keltrix_engine_as_embedded(keltrix_engine_fused
  OPTIONS ${_native_flags} "$<$<CXX_COMPILER_ID:GNU,Clang>:-O2;-ffp-contract=fast>"
  DEFINITIONS KELTRIX_FUSIBLE_PRODUCTS)

keltrix_contraction_test(keltrix_same_bits_test engine/same_bits_test.cpp
  keltrix::engine_internals projectFlags LIBRARIES keltrix_strict_fp)
keltrix_contraction_test(keltrix_same_bits_default_flags_test engine/same_bits_test.cpp
  keltrix_engine_default_flags defaultFlags LIBRARIES keltrix_strict_fp)
keltrix_contraction_test(keltrix_fused_build_test engine/fused_build_test.cpp
  keltrix_engine_fused fused OPTIONS ${_native_flags})
