# Read by CPack once per generator: the .deb holds the POSIX program and its
# manual page, the .zip the Windows program and its text.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL windows)
endif()
