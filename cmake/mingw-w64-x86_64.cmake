# Cross-building VeskLauncher.exe on Debian with MinGW-w64 (64-bit, POSIX threads flavour, which
# std::thread and std::mutex need):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW}-windres)

# Headers and libraries come from the MinGW-w64 sysroot only, never from the Linux system.
set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the C++ runtime, winpthread and zlib linked in, so that
# nothing has to ship beside the launcher (it replaces itself as one file).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# zlib's import library would make the program need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs run under Wine (tests/windows/wine-run.sh sets up the prefix and environment).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh)
