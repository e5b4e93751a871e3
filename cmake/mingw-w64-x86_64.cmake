# Cross-compiles the 64-bit Windows executables with MinGW-w64 and runs their
# tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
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
