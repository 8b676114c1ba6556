# Builds the library, its tests and the C test host as 32-bit x86 Linux code
# (g++ -m32 from g++-multilib), the closest Linux relative of the game's
# 32-bit DLL: 4-byte pointers, the 128-byte record, stdcall callbacks. Test
# programs run through qemu-i386-static, so the run does not depend on the
# kernel's 32-bit support.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386-static)
