# Cross-build for 64-bit ARM Linux, a processor without the x87 unit, where
# the floating-point guard takes its standard-environment path. The tests
# run under user-mode emulation with the cross toolchain's runtime.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
find_program(BRELK_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(BRELK_QEMU_AARCH64)
  # The runtime's loader is started by name rather than through -L, which
  # makes the emulator read every absolute path inside the runtime's tree
  # first: "/" opened by the program would be /usr/aarch64-linux-gnu.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRELK_QEMU_AARCH64} ${CMAKE_FIND_ROOT_PATH}/lib/ld-linux-aarch64.so.1
      --library-path ${CMAKE_FIND_ROOT_PATH}/lib)
endif()
