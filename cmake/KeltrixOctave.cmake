# Finds GNU Octave's MEX build settings through mkoctfile. Sets
# KELTRIX_OCTAVE_FOUND, KELTRIX_OCTAVE_INCLUDE_DIRS and KELTRIX_OCTAVE_CLI.
find_program(KELTRIX_MKOCTFILE NAMES mkoctfile)
find_program(KELTRIX_OCTAVE_CLI NAMES octave-cli octave)
set(KELTRIX_OCTAVE_FOUND OFF)
if(KELTRIX_MKOCTFILE)
  execute_process(
    COMMAND ${KELTRIX_MKOCTFILE} -p OCTINCLUDEDIR
    OUTPUT_VARIABLE _octave_include
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE _octave_result)
  if(_octave_result EQUAL 0 AND EXISTS "${_octave_include}/mex.h")
    set(KELTRIX_OCTAVE_INCLUDE_DIRS "${_octave_include}")
    set(KELTRIX_OCTAVE_FOUND ON)
  endif()
endif()
if(KELTRIX_OCTAVE_FOUND)
  message(STATUS "Octave MEX headers: ${KELTRIX_OCTAVE_INCLUDE_DIRS}")
else()
  message(STATUS "Octave MEX headers not found (install liboctave-dev)")
endif()
