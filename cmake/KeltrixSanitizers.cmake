# KELTRIX_SANITIZE: sanitizers for every target, e.g. "address,undefined".
set(KELTRIX_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(KELTRIX_SANITIZE)
  add_compile_options(-fsanitize=${KELTRIX_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=${KELTRIX_SANITIZE})
  # UBSan's vptr check probes an object's memory through a pipe. The
  # program's signal handler refuses every new descriptor while the other
  # threads run on, so any virtual call after a signal would end the program
  # as a false report instead of by its signal. AddressSanitizer still
  # catches calls on freed objects.
  if(KELTRIX_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
  # A host program that is not itself instrumented (Octave) must preload the
  # sanitizer runtimes to load an instrumented module.
  set(KELTRIX_SANITIZER_PRELOAD "")
  foreach(runtime IN ITEMS asan ubsan)
    if(KELTRIX_SANITIZE MATCHES "address" AND runtime STREQUAL "asan"
       OR KELTRIX_SANITIZE MATCHES "undefined" AND runtime STREQUAL "ubsan")
      execute_process(
        COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime}.so
        OUTPUT_VARIABLE _runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND KELTRIX_SANITIZER_PRELOAD "${_runtime}")
    endif()
  endforeach()
  string(REPLACE ";" ":" KELTRIX_SANITIZER_PRELOAD "${KELTRIX_SANITIZER_PRELOAD}")
endif()
