# What the .deb holds beyond the program, as Debian's policy asks: the
# manual page compressed, the copyright file in the machine-readable format
# and the changelog of a native package, compressed. All are made here at
# configure time, byte for byte the same from the same sources (gzip -n
# stores no name or time), and installed by the component `debian`, which
# only CPack's DEB generator asks for; a plain `cmake --install` keeps the
# page uncompressed and installs none of these.
# The maintainer and the project's contact come from CMakeLists.txt.

set(brelk_deb_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian)
set(brelk_deb_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian)
file(MAKE_DIRECTORY ${brelk_deb_out})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${brelk_deb_src}/copyright.in ${brelk_deb_src}/changelog ${CMAKE_CURRENT_SOURCE_DIR}/man/brelk-install.1)

# The format is named by the address of the document defining it, which
# this tree does not spell out: the line is taken from dpkg's copyright
# file, written in the same format and present wherever a .deb is built.
set(BRELK_DEP5_FORMAT "")
foreach(f /usr/share/doc/dpkg/copyright /usr/share/doc/dpkg-dev/copyright)
  if(NOT BRELK_DEP5_FORMAT AND EXISTS ${f})
    file(STRINGS ${f} line REGEX "^Format: [a-z]+://[^ ]*/copyright-format/1\\.0/?$" LIMIT_COUNT 1)
    string(REGEX REPLACE "^Format: " "" BRELK_DEP5_FORMAT "${line}")
  endif()
endforeach()
if(NOT BRELK_DEP5_FORMAT)
  message(WARNING "No dpkg copyright file names the machine-readable copyright format: "
                  "the .deb's copyright file names it without its address")
  set(BRELK_DEP5_FORMAT "copyright-format/1.0")
endif()

# brelk_without_comments(IN OUT [CONFIGURE]): IN without its leading `#`
# lines, @VAR@ filled in when asked; OUT is rewritten only when it changes.
function(brelk_without_comments in out)
  file(READ ${in} text)
  string(REGEX REPLACE "^(#[^\n]*\n)+" "" text "${text}")
  if(ARGN STREQUAL "CONFIGURE")
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  if(EXISTS ${out})
    file(READ ${out} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${out} "${text}")
endfunction()

brelk_without_comments(${brelk_deb_src}/copyright.in ${brelk_deb_out}/copyright CONFIGURE)
brelk_without_comments(${brelk_deb_src}/changelog ${brelk_deb_out}/changelog)

# The package's version is the changelog's newest.
file(STRINGS ${brelk_deb_out}/changelog top LIMIT_COUNT 1)
string(REPLACE "." "\\." version_re "${PROJECT_VERSION}")
if(NOT top MATCHES "^brelk-install \\(${version_re}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: ${top}")
endif()

# The time every packed file carries, as Debian's reproducible builds take
# it: the newest changelog entry's, unless SOURCE_DATE_EPOCH says otherwise
# when CPack runs (packaging/components.cmake puts it into CPack's
# environment); so two builds of one source pack the same bytes.
file(STRINGS ${brelk_deb_out}/changelog trailer REGEX "^ -- .*  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*  " "" trailer_date "${trailer}")
execute_process(COMMAND date -u -d "${trailer_date}" +%s OUTPUT_VARIABLE BRELK_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT BRELK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry's date cannot be read: ${trailer}")
endif()
set(CPACK_BRELK_SOURCE_DATE_EPOCH ${BRELK_SOURCE_DATE_EPOCH})

find_program(BRELK_GZIP gzip REQUIRED)
function(brelk_gzip in out)
  execute_process(COMMAND ${BRELK_GZIP} -n9 -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -n9 ${in}: ${rc}")
  endif()
endfunction()
brelk_gzip(${brelk_deb_out}/changelog ${brelk_deb_out}/changelog.gz)
brelk_gzip(${CMAKE_CURRENT_SOURCE_DIR}/man/brelk-install.1 ${brelk_deb_out}/brelk-install.1.gz)

set(brelk_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/brelk-install)
install(FILES ${brelk_deb_out}/brelk-install.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${brelk_deb_out}/copyright ${brelk_deb_out}/changelog.gz DESTINATION ${brelk_doc}
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_CONTACT "${BRELK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRELK_MAINTAINER}")
