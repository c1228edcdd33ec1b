# Shared part of the cross toolchains: the including file sets KV_CROSS_TRIPLE
# (the Debian cross compiler's prefix), KV_CROSS_PROCESSOR and KV_CROSS_QEMU.
#
# Optional cache variables (scripts/cross.sh passes both):
#   KV_CROSS_DEPS  a folder holding the target's own libraries (OpenSSL's
#                  libcrypto, GoogleTest) as extracted Debian packages or
#                  an install prefix; searched before the compiler's folder.
# try_compile projects see the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_CROSS_DEPS)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KV_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KV_CROSS_TRIPLE}-g++)

# Debian's cross runtime lives in /usr/<triple>; the target's packages, when
# extracted, in KV_CROSS_DEPS/usr/{include,lib/<triple>}.
set(CMAKE_FIND_ROOT_PATH /usr/${KV_CROSS_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${KV_CROSS_TRIPLE})
if(KV_CROSS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KV_CROSS_DEPS}")
  # Headers and libraries of extracted packages are searched by multiarch
  # folder, which find_* only knows under a root path.
  list(APPEND CMAKE_PREFIX_PATH /usr)
  # OpenSSL keeps its configuration header in the multiarch include folder,
  # which FindOpenSSL does not report.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${KV_CROSS_DEPS}/usr/include/${KV_CROSS_TRIPLE}")
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${KV_CROSS_DEPS}/usr/include/${KV_CROSS_TRIPLE}")
  # Programs that link the installed library find its libcrypto there too.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${KV_CROSS_DEPS}/usr/lib/${KV_CROSS_TRIPLE}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${KV_CROSS_DEPS}/usr/lib/${KV_CROSS_TRIPLE}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's discovery step) run through qemu-user with
# the target's loader and C library.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_CROSS_QEMU} -L /usr/${KV_CROSS_TRIPLE})
