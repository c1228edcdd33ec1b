# IBM Z (s390x), with Debian's g++-s390x-linux-gnu: 64-bit big-endian, built
# to show any byte-order assumption rather than to ship.
set(KV_CROSS_TRIPLE s390x-linux-gnu)
set(KV_CROSS_PROCESSOR s390x)
set(KV_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
