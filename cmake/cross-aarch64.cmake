# The hosted program for 64-bit ARM (AArch64), built with g++-aarch64-linux-gnu.
set(QV_CROSS_TRIPLE aarch64-linux-gnu)
set(QV_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
