# 32-bit ARM gateways (ARMv7, hard float), with Debian's g++-arm-linux-gnueabihf.
set(KV_CROSS_TRIPLE arm-linux-gnueabihf)
set(KV_CROSS_PROCESSOR armv7l)
set(KV_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
