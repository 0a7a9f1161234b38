# The hosted program for IBM Z, 64-bit and big-endian, built with g++-s390x-linux-gnu.
set(QV_CROSS_TRIPLE s390x-linux-gnu)
set(QV_CROSS_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
