# Read by CPack once per generator: the .deb holds the POSIX program and what
# Debian asks for beside it (its page compressed among them), in one package;
# the .zip the Windows program and its text. Every file packed carries one
# time, the changelog's (packaging/debian.cmake), unless SOURCE_DATE_EPOCH
# is set already: the packages are the same bytes from every build of one source.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BRELK_SOURCE_DATE_EPOCH})
endif()
# A .zip keeps a file's time as the packer's local time: one zone for all.
set(ENV{TZ} UTC)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program debian)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL windows)
endif()
