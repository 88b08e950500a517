# Cross-building for 64-bit Windows on Debian with the mingw-w64 toolchain
# (the -posix variant: its libstdc++ has std::thread). Dependencies come from
# TARVO_WINDOWS_PREFIX, where scripts/windows-deps builds them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVO_MINGW}-windres)
set(CMAKE_AR ${TARVO_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${TARVO_MINGW}-gcc-ranlib-posix)

if(NOT TARVO_WINDOWS_PREFIX AND DEFINED ENV{TARVO_WINDOWS_PREFIX})
  set(TARVO_WINDOWS_PREFIX "$ENV{TARVO_WINDOWS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TARVO_MINGW} ${TARVO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and tools run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Programs carry their C and C++ runtimes, so that wine needs no DLLs from the
# toolchain's folders.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
