# Writes <build>/front-ends.txt: where each front end of this build is, and
# one line on how to use it from there (scripts/main.sh prints it).
set(_lines "")
if(TARGET keltrix_cli)
  string(APPEND _lines
    "The program:       $<TARGET_FILE:keltrix_cli>\n"
    "  $<TARGET_FILE:keltrix_cli> phase.npy unwrapped.npy    (--help lists formats and options)\n")
endif()
if(TARGET keltrix_python)
  string(APPEND _lines
    "The Python module: ${KELTRIX_PYTHON_DIR}/keltrix, for ${KELTRIX_PYTHON} only\n"
    "  PYTHONPATH=${KELTRIX_PYTHON_DIR} ${KELTRIX_PYTHON} -c 'import keltrix; help(keltrix.unwrap)'\n")
endif()
if(TARGET keltrix_octave)
  string(APPEND _lines
    "The Octave module: $<TARGET_FILE:keltrix_octave>\n"
    "  octave --eval \"addpath('$<TARGET_FILE_DIR:keltrix_octave>'); help keltrix\"\n")
endif()
if(TARGET keltrix_matlab)
  string(APPEND _lines
    "The MATLAB module: $<TARGET_FILE:keltrix_matlab>\n"
    "  in MATLAB: addpath('$<TARGET_FILE_DIR:keltrix_matlab>'); help keltrix\n")
endif()
if(KELTRIX_INSTALL AND _lines)
  string(APPEND _lines
    "To use them from anywhere, install them (the README's \"Installing\" says where they go):\n"
    "  cmake --install ${PROJECT_BINARY_DIR} --prefix ~/.local\n")
endif()
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/front-ends.txt" CONTENT "${_lines}")
unset(_lines)
