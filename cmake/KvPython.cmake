# CPython 3.13 for the extension module, found the standard way: the usual
# FindPython3 hints (Python3_EXECUTABLE, Python3_ROOT_DIR) pick an
# interpreter; without one, a pyenv on PATH that knows a 3.13 install is
# asked for its prefix, since pyenv's shims answer for the global version
# only. Sets KV_PYTHON_EXT_SUFFIX, the file name ending CPython expects.

if(NOT Python3_EXECUTABLE AND NOT Python3_ROOT_DIR AND NOT DEFINED ENV{Python3_ROOT_DIR})
  find_program(KV_PYENV NAMES pyenv)
  mark_as_advanced(KV_PYENV)
  if(KV_PYENV)
    execute_process(COMMAND "${KV_PYENV}" prefix 3.13
      OUTPUT_VARIABLE _kv_prefix RESULT_VARIABLE _kv_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_kv_rc EQUAL 0 AND EXISTS "${_kv_prefix}/bin/python3.13")
      set(Python3_EXECUTABLE "${_kv_prefix}/bin/python3.13" CACHE FILEPATH "CPython 3.13 interpreter")
    endif()
  endif()
endif()

find_package(Python3 3.13...<3.14 COMPONENTS Interpreter Development.Module)
if(NOT Python3_FOUND)
  message(FATAL_ERROR
    "CPython 3.13 with its headers was not found. Point CMake at it with "
    "-DPython3_EXECUTABLE=/path/to/python3.13 (or -DPython3_ROOT_DIR=<prefix>), "
    "or build the plain C library alone with -DKV_PYTHON=OFF.")
endif()
set(KV_PYTHON_EXT_SUFFIX ".${Python3_SOABI}${CMAKE_SHARED_MODULE_SUFFIX}")
message(STATUS "CPython 3.13: ${Python3_EXECUTABLE} (extension suffix ${KV_PYTHON_EXT_SUFFIX})")
