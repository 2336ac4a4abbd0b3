# Cross-compiling for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVIRE_MINGW_PREFIX x86_64-w64-mingw32)
# The -posix compiler has the threads GoogleTest needs; either builds the program.
find_program(CMAKE_CXX_COMPILER NAMES ${TALVIRE_MINGW_PREFIX}-g++-posix ${TALVIRE_MINGW_PREFIX}-g++)
find_program(CMAKE_C_COMPILER NAMES ${TALVIRE_MINGW_PREFIX}-gcc-posix ${TALVIRE_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${TALVIRE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TALVIRE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
