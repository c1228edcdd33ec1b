# Locates a CPython 3.13 interpreter and its headers without the user setting
# anything: an explicit KV_PYTHON, python3.13 on PATH, then pyenv installs.
# Sets KV_PYTHON (interpreter), KV_PYTHON_INCLUDE and KV_PYTHON_EXT_SUFFIX.

set(_kv_candidates)
if(KV_PYTHON)
  list(APPEND _kv_candidates "${KV_PYTHON}")
endif()
find_program(_kv_py313_on_path NAMES python3.13)
if(_kv_py313_on_path)
  list(APPEND _kv_candidates "${_kv_py313_on_path}")
endif()
find_program(_kv_pyenv NAMES pyenv HINTS "$ENV{HOME}/.pyenv/bin" "/root/.pyenv/bin")
if(_kv_pyenv)
  execute_process(COMMAND "${_kv_pyenv}" prefix 3.13.0
    OUTPUT_VARIABLE _kv_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _kv_rc ERROR_QUIET)
  if(_kv_rc EQUAL 0 AND EXISTS "${_kv_prefix}/bin/python3.13")
    list(APPEND _kv_candidates "${_kv_prefix}/bin/python3.13")
  endif()
endif()
file(GLOB _kv_pyenv_globs "$ENV{HOME}/.pyenv/versions/3.13*/bin/python3.13"
                          "/root/.pyenv/versions/3.13*/bin/python3.13")
list(APPEND _kv_candidates ${_kv_pyenv_globs})

set(KV_PYTHON_FOUND FALSE)
foreach(_kv_py IN LISTS _kv_candidates)
  execute_process(
    COMMAND "${_kv_py}" -c "import sys,sysconfig; assert sys.version_info[:2]==(3,13); print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX'))"
    OUTPUT_VARIABLE _kv_out RESULT_VARIABLE _kv_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_kv_rc EQUAL 0)
    string(REPLACE "\n" ";" _kv_lines "${_kv_out}")
    list(GET _kv_lines 0 _kv_inc)
    list(GET _kv_lines 1 _kv_suffix)
    if(EXISTS "${_kv_inc}/Python.h")
      set(KV_PYTHON "${_kv_py}" CACHE FILEPATH "CPython 3.13 interpreter" FORCE)
      set(KV_PYTHON_INCLUDE "${_kv_inc}")
      set(KV_PYTHON_EXT_SUFFIX "${_kv_suffix}")
      set(KV_PYTHON_FOUND TRUE)
      break()
    endif()
  endif()
endforeach()

if(NOT KV_PYTHON_FOUND)
  message(FATAL_ERROR
    "CPython 3.13 with its headers was not found. Install it (for example "
    "'pyenv install 3.13.0') or pass -DKV_PYTHON=/path/to/python3.13.")
endif()
message(STATUS "CPython 3.13: ${KV_PYTHON} (extension suffix ${KV_PYTHON_EXT_SUFFIX})")
