# 64-bit ARM (arm64) gateways, with Debian's g++-aarch64-linux-gnu.
set(KV_CROSS_TRIPLE aarch64-linux-gnu)
set(KV_CROSS_PROCESSOR aarch64)
set(KV_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
