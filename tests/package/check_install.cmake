# Installs the build into a fresh prefix, builds a consumer against it with
# find_package, and runs what a user runs from there: the program in bin/,
# the Python package with PYTHONPATH and the Octave module with addpath, each
# from outside the build tree.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DOCTAVE=...]
#         [-DPYTHON=...] [-DPROGRAM=ON] -P check_install.cmake
# The consumer is built with the build's own generator: a fresh Debian has no
# make for CMake's default one.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    WORKING_DIRECTORY "${WORK_DIR}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
# Only the public face is installed: the stages stay inside the library.
file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/*")
list(SORT headers)
if(NOT headers STREQUAL
   "keltrix/batch.h;keltrix/draws.h;keltrix/input_range.h;keltrix/phase_unwrap.h;keltrix/stack.h;keltrix/system_memory.h;keltrix/watched_call.h")
  message(FATAL_ERROR "installed headers are not exactly the public ones: ${headers}")
endif()
run(${CMAKE_COMMAND} -G "${GENERATOR}" -S "${SOURCE_DIR}/tests/package" -B "${WORK_DIR}/consumer"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/consumer")
message(STATUS "consumer: ${run_output}")

if(OCTAVE)
  set(folder "${prefix}/lib/keltrix/octave")
  foreach(function keltrix keltrix_unwrap)
    if(NOT EXISTS "${folder}/${function}.mex" OR NOT EXISTS "${folder}/${function}.m")
      file(GLOB_RECURSE found "${prefix}/*keltrix*.m*")
      message(FATAL_ERROR "${function}: module and help not installed together in ${folder}: ${found}")
    endif()
  endforeach()
  file(WRITE "${WORK_DIR}/check_module.m" "addpath('${folder}')\n"
    "B = keltrix(single([3 -3]));\n"
    "assert(B(2) == single(-3) + single(2*pi));\n"
    "assert(~isempty(strfind(evalc('help keltrix'), 'KELTRIX(A)')));\n"
    "C = keltrix_unwrap([3 -3], 'Seed', 1);\n"
    "assert(isequal(C, B));\n"
    "assert(~isempty(strfind(evalc('help keltrix_unwrap'), 'KELTRIX_UNWRAP(A, Name, Value')));\n"
    "disp('installed module works')\n")
  run(${OCTAVE} --no-gui --norc --quiet "${WORK_DIR}/check_module.m")
  message(STATUS "octave: ${run_output}")
endif()

if(PROGRAM)
  run("${prefix}/bin/keltrix" --version)
  if(NOT run_output MATCHES "^keltrix [0-9]")
    message(FATAL_ERROR "the installed program says: ${run_output}")
  endif()
  message(STATUS "program: ${run_output}")
endif()

if(PYTHON)
  set(package "${prefix}/lib/keltrix/python")
  string(CONCAT code
    "import keltrix, numpy\n"
    "assert keltrix.__file__ == '${package}/keltrix/__init__.py', keltrix.__file__\n"
    "B = keltrix.unwrap(numpy.array([[3, -3]], numpy.float32))\n"
    "assert B[0, 1] == numpy.float32(-3) + numpy.float32(2 * numpy.pi)\n"
    "print('installed package works')")
  run(${CMAKE_COMMAND} -E env "PYTHONPATH=${package}" "${PYTHON}" -c "${code}")
  message(STATUS "python: ${run_output}")
endif()
