# Cross-compiles the 32-bit Windows executables with MinGW-w64: the build for
# machines that run the node software, whose management library is 32-bit.
# No emulator: a 32-bit program needs 32-bit Wine, which cannot run where the
# kernel has no 32-bit support, so this build is built and inspected, not run.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TETHRA_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
