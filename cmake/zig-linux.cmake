# Portable Linux builds with the Zig toolchain of the `ziglang` package (PyPI): its clang compiles
# against the glibc of an older system and links its own libc++ statically, so the binaries need
# nothing newer than that glibc and no libstdc++ at all. Used by .ci/wheels.sh for the manylinux
# wheels, for x86_64 and, as a cross build, for aarch64.
#   cmake -S . -B build/w -DCMAKE_TOOLCHAIN_FILE=cmake/zig-linux.cmake \
#         -DMORVEX_ZIG=/path/to/site-packages/ziglang/zig -DMORVEX_ZIG_TARGET=aarch64-linux-gnu.2.28
# MORVEX_ZIG and MORVEX_ZIG_TARGET may come from the environment instead.
foreach(var MORVEX_ZIG MORVEX_ZIG_TARGET)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "zig-linux.cmake needs ${var}")
  endif()
endforeach()
# The checks CMake compiles on its own (try_compile) read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVEX_ZIG MORVEX_ZIG_TARGET)

string(REGEX MATCH "^[^-]+" MORVEX_ZIG_ARCH "${MORVEX_ZIG_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MORVEX_ZIG_ARCH})
# CMake sees a cross build only for another machine; a build for this one's runs its checks.
if(NOT MORVEX_ZIG_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_CROSSCOMPILING ON)
endif()

set(CMAKE_C_COMPILER "${MORVEX_ZIG}" cc -target ${MORVEX_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${MORVEX_ZIG}" c++ -target ${MORVEX_ZIG_TARGET})
# Zig's own archiver: the system's may not know the target's object format.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${MORVEX_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${MORVEX_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${MORVEX_ZIG}\" ranlib <TARGET>")
endforeach()

# Nothing of this machine's headers or libraries belongs in the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig links its libc++ statically, and libc++ gives operator new and delete default visibility:
# the version scripts of every module and shared library keep those inside (each exports only its
# entry points). Zig's libc++ carries debug information; the shipped binaries do not.
foreach(kind SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-s")
endforeach()
