# Cross-compiles the 64-bit Windows executables with MinGW-w64 and runs their
# tests under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TETHRA_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# Wine's 64-bit loader itself: the `wine` command picks the 32-bit loader
# whenever 32-bit Wine is installed too, and that one cannot run these
# programs. Debian keeps the loader out of PATH.
find_program(TETHRA_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin)
if(NOT TETHRA_WINE)
  # Wine that runs both kinds of program from one command.
  find_program(TETHRA_WINE NAMES wine)
endif()
# Each program runs with the address space laid out without randomness
# (setarch -R, which every program it starts inherits). The loader is a
# program at the fixed address 0x7d000000, and the kernel places its heap at
# random within the 1 GiB above it; now and then the heap covers the page of
# shared user data that Wine must map at 0x7ffe0000, and Wine ends the new
# process with status 1 before any of its code runs (docs/builds.md).
find_program(TETHRA_SETARCH setarch)
if(TETHRA_WINE AND TETHRA_SETARCH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TETHRA_SETARCH} -R ${TETHRA_WINE})
elseif(TETHRA_WINE)
  message(WARNING "setarch not found (package util-linux): about one start in "
                  "two thousand under Wine will fail at random")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TETHRA_WINE})
endif()
