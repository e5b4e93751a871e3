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
if(TETHRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TETHRA_WINE})
endif()
