# Builds the 32-bit Linux executables with the native compilers and -m32
# (gcc-multilib, g++-multilib): the twin of the 32-bit Windows build, with
# the same 4-byte pointers and verb records, and one that runs here. The
# kernel hands 32-bit programs to qemu-i386-static through binfmt_misc (see
# scripts/run-tests), so the programs, the restarter they start and the node
# library they load all run as they are, with no emulator named here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# The 32-bit libraries of multiarch Debian.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
