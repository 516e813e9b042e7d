# GoogleTest for a cross build: Debian ships it for the host only, so it is
# built here from Debian's source (package googletest) with the cross compiler.
set(BRELK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${BRELK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Built to build quickly, as the tests' own code is (tests/CMakeLists.txt):
# the tests' time goes to the code under test.
foreach(t gtest gtest_main)
  target_compile_options(${t} PRIVATE -O0 -g0)
endforeach()
