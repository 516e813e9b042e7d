# The power-loss tests (powerloss.py): the POSIX program, the Windows program
# under Wine and a careless control, each recorded below ext4, XFS and btrfs and
# checked in every crash image. They need root, FUSE and loop devices, and
# skip with the reason where a machine lacks them. They share the machine's
# writeback settings, so they run one at a time. Included from the tests'
# directory after the Wine tests, whose runner the Windows cases use.
if(BRELK_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()  # they test file systems, not the program's memory or its CPU
endif()

set(brelk_powerloss ${CMAKE_CURRENT_SOURCE_DIR}/powerloss/powerloss.py)
# Both builds on each: the real copies (XFS without reflink, so that a copy
# writes its data; on btrfs a copy clones its source's blocks, as the
# program asks for first), the replacements of older files, and both at once.
set(brelk_powerloss_posix ext4.ordered ext4.writeback ext4.noauto_da_alloc xfs
    ext4.realcopy xfs.realcopy ext4.old_include xfs.old_include ext4.realcopy_old_include
    btrfs btrfs.realcopy btrfs.old_include)
set(brelk_powerloss_win32 ${brelk_powerloss_posix})

find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
endif()
if(NOT FUSE3_FOUND)
  add_test(NAME powerloss.recorder COMMAND sh -c "echo 'SKIPPED: no libfuse3 to build the recorder'")
  set_tests_properties(powerloss.recorder PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:" TIMEOUT 60)
  return()
endif()
add_executable(powerloss_recorder powerloss/recorder.cpp)
target_link_libraries(powerloss_recorder PRIVATE PkgConfig::FUSE3)
# Preloaded into the program under test to tag its narrow windows in the log.
add_library(powerloss_tagger MODULE powerloss/tagger.cpp)
target_link_libraries(powerloss_tagger PRIVATE ${CMAKE_DL_LIBS})

function(brelk_powerloss_props name)
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
  # One at a time on a machine's loop devices and mounts: the host's, or
  # the emulated guest's, which has its own.
  get_test_property(${name} LABELS labels)
  # Started among the first: those that share a lock run one after another,
  # and together they take longer than most of the rest.
  set_tests_properties(${name} PROPERTIES COST 50)
  if("guest" IN_LIST labels)
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK powerloss_guest)
  else()
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK powerloss)
  endif()
  get_test_property(${name} TIMEOUT timeout)
  if(NOT timeout)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)  # a hang guard
  endif()
endfunction()

foreach(case IN LISTS brelk_powerloss_posix)
  add_test(NAME powerloss.posix.${case}
    COMMAND python3 ${brelk_powerloss} posix.${case} --recorder $<TARGET_FILE:powerloss_recorder>
            --tagger $<TARGET_FILE:powerloss_tagger> --program $<TARGET_FILE:brelk-install>)
  brelk_powerloss_props(powerloss.posix.${case})
endforeach()
# The careless control must lose files on each journal the cases trust.
foreach(fs ext4 btrfs)
  add_test(NAME powerloss.control.${fs}
    COMMAND python3 ${brelk_powerloss} control.${fs} --recorder $<TARGET_FILE:powerloss_recorder>
            --tagger $<TARGET_FILE:powerloss_tagger>)
  brelk_powerloss_props(powerloss.control.${fs})
endforeach()

if(COMMAND brelk_wine_test AND brelk_exe)
  # Where the PE32 runs in the emulated guest, every mount and check is many
  # times slower: it keeps one case there, with a smaller sample, and the
  # 64-bit image of the same layer runs them all under the host's Wine.
  if(brelk_layer_split)
    foreach(case IN LISTS brelk_powerloss_win32)
      brelk_layer_test(powerloss.wine64.${case} 900
        python3 ${brelk_powerloss} win32.${case} --recorder $<TARGET_FILE:powerloss_recorder>
        --program ${brelk_layer_exe})
      brelk_powerloss_props(powerloss.wine64.${case})
    endforeach()
    set(brelk_powerloss_win32 ext4.noauto_da_alloc)
  endif()
  set(BRELK_TEST_ENV "")
  if(brelk_runner STREQUAL "guest")
    set(BRELK_TEST_ENV BRELK_POWERLOSS=small)
  endif()
  foreach(case IN LISTS brelk_powerloss_win32)
    # Wine's server carries the tagger only on this host (win64, host).
    set(tagger --tagger $<TARGET_FILE:powerloss_tagger>)
    if(brelk_runner STREQUAL "guest")
      set(tagger "")
    endif()
    # A run that copies every file has hundreds of flush points in narrow windows.
    # Without the tagger, any server will do: in the guest, the warm one.
    brelk_wine_warm_test(powerloss.win32.${case} 1800
      python3 ${brelk_powerloss} win32.${case} --recorder $<TARGET_FILE:powerloss_recorder>
      ${tagger} --program ${brelk_exe})
    brelk_powerloss_props(powerloss.win32.${case})
  endforeach()
  set(BRELK_TEST_ENV "")
endif()
