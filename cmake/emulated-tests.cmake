# The tests of a cross build, run under user-mode emulation. CTest starts each
# test binary through the emulator; a program the tests start themselves
# needs it too, so the end-to-end table gets it as its launcher.
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 brelk_emulator)
message(STATUS "Tests run under user-mode emulation: ${CMAKE_CROSSCOMPILING_EMULATOR}")
set_property(TEST e2e.posix APPEND PROPERTY ENVIRONMENT
  "BRELK_LAUNCHER=${brelk_emulator}" "QEMU_LD_PREFIX=${CMAKE_FIND_ROOT_PATH}")

# These start the program themselves, with no launcher, and kill or starve it
# at chosen moments; under emulation they would measure the emulator. They
# run on the native build.
set_tests_properties(crash.posix disk_full.posix PROPERTIES DISABLED TRUE)
if(TEST valgrind.posix)
  # valgrind cannot follow a program through a processor emulator.
  set_tests_properties(valgrind.posix PROPERTIES DISABLED TRUE)
endif()
