# The tests of a cross build, run under user-mode emulation. CTest starts each
# test binary through the emulator; a program the tests start themselves
# needs it too, so the end-to-end table gets it as its launcher.
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 brelk_emulator)
message(STATUS "Tests run under user-mode emulation: ${CMAKE_CROSSCOMPILING_EMULATOR}")
set_property(TEST e2e.posix APPEND PROPERTY ENVIRONMENT
  "BRELK_LAUNCHER=${brelk_emulator}" "QEMU_LD_PREFIX=${CMAKE_FIND_ROOT_PATH}")

# The kill and full-disk tests start the program themselves, with no
# launcher, and kill or starve it at chosen moments: under emulation they
# would test the emulator. valgrind cannot follow a program through one.
# All three run on the native build.
foreach(t crash.posix disk_full.posix valgrind.posix)
  if(TEST ${t})
    set_tests_properties(${t} PROPERTIES DISABLED TRUE)
  endif()
endforeach()
