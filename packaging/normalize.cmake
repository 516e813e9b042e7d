# Run by CPack once the files are installed into its staging directory and
# before they are packed: every directory and file gets the rights Debian
# expects (directories and programs rwxr-xr-x, other files rw-r--r--),
# whatever the umask of whoever builds, so that the packages are the same
# bytes from every build of one source.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "chmod of the staged files: ${rc}")
endif()
