# Cross-building the hosted program for another Linux machine with Debian's
# cross g++ (g++-${QV_CROSS_TRIPLE}). The cmake/cross-*.cmake files set
# QV_CROSS_TRIPLE and QV_CROSS_PROCESSOR and include this one. The program is
# linked statically, so that qemu-user runs it without the target's C library
# in place.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QV_CROSS_PROCESSOR})

find_program(CMAKE_CXX_COMPILER NAMES ${QV_CROSS_TRIPLE}-g++ REQUIRED)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
