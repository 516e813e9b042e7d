# The file-system matrix (fsmatrix.py): both builds sort a package on each
# kind of disk a user unpacks one on (tmpfs, btrfs, XFS, ext4, an overlay's
# lower layer, FAT32, exFAT and NTFS through their FUSE servers, sshfs over
# loopback), and with INCLUDE a mount of another disk, both ways. One test
# per build and file system, its cells at once. As root; skipped, with the
# reason, where the kernel lacks the file system, FUSE or loop devices.
# Included from the tests' directory after the Wine tests, whose runner the
# Windows build's cells use.
if(BRELK_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()  # they test the disks under the program, not its memory or its CPU
endif()

set(brelk_fsmatrix ${CMAKE_CURRENT_SOURCE_DIR}/fs/fsmatrix.py)
set(brelk_file_systems tmpfs ext4 xfs btrfs overlay fat exfat ntfs sshfs)

foreach(fs IN LISTS brelk_file_systems)
  add_test(NAME fs.posix.${fs}
    COMMAND python3 ${brelk_fsmatrix} ${fs} --program $<TARGET_FILE:brelk-install> --caption brelk-install)
  set_tests_properties(fs.posix.${fs} PROPERTIES TIMEOUT 600 SKIP_REGULAR_EXPRESSION "SKIPPED:")
  set_property(TEST fs.posix.${fs} APPEND PROPERTY LABELS fs)
endforeach()

# The Windows layer's cells, where its program runs on this host: the PE32
# under the host's Wine, or the 64-bit image of the same source where the
# PE32 runs in the guest or cannot run at all (brelk_layer_test). Mounts in
# the emulated guest would test its emulator.
if(COMMAND brelk_layer_test AND (brelk_layer_split OR NOT brelk_runner STREQUAL "guest"))
  if(brelk_layer_split OR brelk_runner STREQUAL "win64")
    set(brelk_fs_wine fs.wine64)
  else()
    set(brelk_fs_wine fs.wine)
  endif()
  get_filename_component(brelk_fs_caption "${brelk_layer_exe}" NAME)
  foreach(fs IN LISTS brelk_file_systems)
    brelk_layer_test(${brelk_fs_wine}.${fs} 600
      python3 ${brelk_fsmatrix} ${fs} --program ${brelk_layer_exe} --launcher ${CMAKE_CURRENT_SOURCE_DIR}/wine/launch
      --caption ${brelk_fs_caption} --build win32)
    set_tests_properties(${brelk_fs_wine}.${fs} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
    set_property(TEST ${brelk_fs_wine}.${fs} APPEND PROPERTY LABELS fs)
  endforeach()
endif()
