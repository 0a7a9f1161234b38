# The hosted program for 32-bit x86, built with g++-i686-linux-gnu.
set(QV_CROSS_TRIPLE i686-linux-gnu)
set(QV_CROSS_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
