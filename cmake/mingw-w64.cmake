# Cross-compiles for Windows x64 with Debian's mingw-w64 toolchain (the posix thread model, so
# std::thread and the rest of C++20 work). NPC_WINDOWS_PREFIX names the prefix that
# scripts/build-windows fills with the compiled dependencies and the header-only links; the build
# searches only there, so the host's /usr/include (glibc) never reaches the compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT NPC_WINDOWS_PREFIX AND DEFINED ENV{NPC_WINDOWS_PREFIX})
  set(NPC_WINDOWS_PREFIX "$ENV{NPC_WINDOWS_PREFIX}")
endif()
# try_compile projects re-read this file; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NPC_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${NPC_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test executables run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Link the GCC and C++ runtimes and winpthreads statically: the .exe files run with no mingw DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
