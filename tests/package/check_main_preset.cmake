# The main job's preset configures without the test-only packages (GoogleTest,
# Google Benchmark) and makes no tests, benchmarks, fuzzers or C++ example.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P check_main_preset.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" --preset main -B "${WORK_DIR}"
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the main preset needs more than the main job installs:\n${out}\n${err}")
endif()
foreach(folder tests bench fuzz examples)
  if(EXISTS "${WORK_DIR}/${folder}")
    message(FATAL_ERROR "the main preset builds ${folder}/")
  endif()
endforeach()
foreach(front_end cli python gateway)
  if(NOT EXISTS "${WORK_DIR}/${front_end}")
    message(FATAL_ERROR "the main preset does not build ${front_end}/")
  endif()
endforeach()
message(STATUS "the main preset configures without GoogleTest and Google Benchmark")
