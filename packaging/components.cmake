# Read by CPack once per generator: the .deb holds the POSIX program and what
# Debian asks for beside it (its page compressed among them), in one package;
# the .zip the Windows program and its text.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program debian)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL windows)
endif()
