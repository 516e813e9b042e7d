# The Windows program: GUI subsystem, statically linked so that it needs
# nothing beyond what every Windows has (KERNEL32, USER32, msvcrt).
set(brelk_win_flags -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -D__USE_MINGW_ANSI_STDIO=0)
target_compile_options(brelk_core PRIVATE ${brelk_win_flags})

# The Windows layer: files that keep the contract of platform/platform.h,
# by concern as in platform/posix/ (map in platform/win/layer.h).
add_library(brelk_win STATIC
  platform/win/state.cpp
  platform/win/errors.cpp
  platform/win/path.cpp
  platform/win/dirs.cpp
  platform/win/index.cpp
  platform/win/search.cpp
  platform/win/link.cpp
  platform/win/move.cpp
  platform/win/private.cpp
  platform/win/meta.cpp)
target_include_directories(brelk_win PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(brelk_win PUBLIC brelk_core)  # the name matcher
target_compile_options(brelk_win PRIVATE ${brelk_win_flags})

# The program's papers (packaging/windows/brelk-install.rc.in): a version
# resource from the project's version and the copyright file, and the
# application manifest.
enable_language(RC)
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/papers.cmake)
set(BRELK_COMPANY "${brelk_vendor}")
set(BRELK_PRODUCT "brelk-install")
set(BRELK_DESCRIPTION "Installer of the ${brelk_summary_tail}")
string(REPLACE "." "," BRELK_VERSION_COMMAS "${BRELK_VERSION_QUAD}")
if(BRELK_MINGW_PROCESSOR STREQUAL "x86_64")
  set(BRELK_MANIFEST_ARCH amd64)
else()
  set(BRELK_MANIFEST_ARCH x86)
endif()
set(BRELK_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/brelk-install.manifest)
configure_file(packaging/windows/brelk-install.manifest ${BRELK_MANIFEST} @ONLY)
configure_file(packaging/windows/brelk-install.rc.in ${CMAKE_CURRENT_BINARY_DIR}/brelk-install.rc @ONLY)
# Both are made at configure time: the resource is compiled again when the manifest changes.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/brelk-install.rc PROPERTIES OBJECT_DEPENDS ${BRELK_MANIFEST})

add_executable(brelk-install WIN32 platform/win/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/brelk-install.rc)
target_compile_options(brelk-install PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${brelk_win_flags}>)
target_link_libraries(brelk-install PRIVATE brelk_core brelk_win)
# No time stamp in the image: two builds of one source give the same bytes.
target_link_options(brelk-install PRIVATE -static -s -Wl,--gc-sections -Wl,--no-insert-timestamp)
set_target_properties(brelk-install PROPERTIES OUTPUT_NAME brelk-install SUFFIX .exe)

# Test helper: starts the program with an exact command line.
add_executable(spawn tests/wine/spawn.cpp)
target_link_options(spawn PRIVATE -static)

# Test program: the program's version resource and manifest, read back.
add_executable(papers_test tests/wine/papers_test.cpp)
target_link_libraries(papers_test PRIVATE version)
target_link_options(papers_test PRIVATE -static)

# Test program: the floating-point guard around the real box.
add_executable(fp_box_test tests/wine/fp_box_test.cpp)
target_link_libraries(fp_box_test PRIVATE brelk_core)
target_link_options(fp_box_test PRIVATE -static)

# The file operations' contract, the same test source as the POSIX layer's,
# here held by the Windows layer (run under Wine by tests/wine/wine.cmake).
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/googletest.cmake)
# This toolchain's thread model has no std::mutex, which GoogleTest's
# Notification uses: it gets one on Win32 events.
target_compile_options(gtest PUBLIC -include ${CMAKE_CURRENT_SOURCE_DIR}/tests/contract/gtest_notification.h)
add_executable(contract_tests tests/contract/contract_test.cpp)
target_link_libraries(contract_tests PRIVATE brelk_win GTest::gtest_main)
target_compile_options(contract_tests PRIVATE -O0)
target_link_options(contract_tests PRIVATE -static)
