# Cross build for the head unit's 32-bit ARM (armhf) with Debian's toolchain
# and the armhf libraries of Debian's multiarch (dpkg --add-architecture armhf):
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# The test executables run under qemu-user (cmake/qemu-armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QXBT_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QXBT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QXBT_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QXBT_CROSS_TRIPLET})

# The toolchain's sysroot first, then the multiarch tree of the host.
set(QXBT_CROSS_SYSROOT /usr/${QXBT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${QXBT_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-armhf)
