# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
# Programs built with it run here under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR).
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's multiarch tree for the target's libraries and headers.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MORVEX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(MORVEX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEX_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
