# Cross-compiles natter.dll and the Windows test host for x86_64 Windows with
# Debian's mingw-w64 (win32 thread model). The game's DLL is the 32-bit one
# (mingw-i686.cmake); this build exists to run the Win32 platform layer under
# wine64, whose loader runs 64-bit programs without 32-bit wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The win32 thread model, named explicitly rather than through the system's
# alternatives (which may point at the posix variant): the posix variant's
# C++ runtime needs winpthreads, which the plug-in must not import.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Test programs run under the 64-bit wine loader (Debian's wine64 package).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
