# Cross build for 64-bit Windows with Debian's mingw-w64 compiler, in its
# "posix" threading flavour (std::thread and std::mutex need it).
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KEST_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEST_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEST_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KEST_MINGW_PREFIX}-windres)

# Libraries and headers come from the cross tree only; programs (cmake's
# helpers, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KEST_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: the programs run with no DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Tests and test discovery run the programs under wine.
find_program(KEST_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KEST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEST_WINE})
endif()
