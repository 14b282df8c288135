# Installs the build into a fresh prefix, builds a consumer against it with
# find_package, and loads the installed Octave module.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DOCTAVE=...] -P check_install.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
# Only the public face is installed: the stages stay inside the library.
file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/*")
list(SORT headers)
if(NOT headers STREQUAL
   "keltrix/batch.h;keltrix/draws.h;keltrix/phase_unwrap.h;keltrix/stack.h;keltrix/system_memory.h;keltrix/watched_call.h")
  message(FATAL_ERROR "installed headers are not exactly the public ones: ${headers}")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/package" -B "${WORK_DIR}/consumer"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/consumer")
message(STATUS "consumer: ${run_output}")

if(OCTAVE)
  set(folder "${prefix}/lib/keltrix/octave")
  if(NOT EXISTS "${folder}/keltrix.mex" OR NOT EXISTS "${folder}/keltrix.m")
    file(GLOB_RECURSE found "${prefix}/*keltrix.m*")
    message(FATAL_ERROR "module and help not installed together in ${folder}: ${found}")
  endif()
  file(WRITE "${WORK_DIR}/check_module.m" "addpath('${folder}')\n"
    "B = keltrix(single([3 -3]));\n"
    "assert(B(2) == single(-3) + single(2*pi));\n"
    "assert(~isempty(strfind(evalc('help keltrix'), 'KELTRIX(A)')));\n"
    "disp('installed module works')\n")
  run(${OCTAVE} --no-gui --norc --quiet "${WORK_DIR}/check_module.m")
  message(STATUS "octave: ${run_output}")
endif()
