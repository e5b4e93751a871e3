# What both MinGW-w64 toolchain files share: the compilers of the target
# TETHRA_MINGW_TARGET (the posix thread model, for std::mutex) and where its
# libraries and headers are found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TETHRA_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TETHRA_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${TETHRA_MINGW_TARGET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TETHRA_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The message compiler for the Event Log's message table.
set(TETHRA_MESSAGE_COMPILER ${TETHRA_MINGW_TARGET}-windmc)
