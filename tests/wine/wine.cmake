# Chooses where the Windows program runs and registers the Wine tests.
#   host   the PE32 under the host's Wine, where the host executes 32-bit code;
#   guest  the PE32 under the host's own 32-bit Wine (installed by multiarch)
#          in a guest under qemu-system-x86 that runs the host's root file
#          system, where the host cannot execute 32-bit code (tests/guest/: the
#          kernel and the Wine prefix are made on first use and kept per
#          machine, outside the build tree; one boot serves every test);
#   win64  the 64-bit image of the same source under the host's 64-bit Wine,
#          only where neither of the others can be had.
# BRELK_WINE_RUNNER picks one by hand; auto takes the first that can run here.
set(BRELK_WINE_RUNNER auto CACHE STRING "Where the Wine tests run the Windows program: auto, host, guest or win64")
set_property(CACHE BRELK_WINE_RUNNER PROPERTY STRINGS auto host guest win64)

# The guest's job loop, on this host with a control directory of its own:
# it needs no guest, so it runs wherever the Wine tests are registered.
add_test(NAME guest.loop COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/guest/init_test.py)
set_tests_properties(guest.loop PROPERTIES TIMEOUT 600)

set(brelk_runner ${BRELK_WINE_RUNNER})
if(brelk_runner STREQUAL "auto")
  execute_process(COMMAND /usr/lib/wine/wine --version RESULT_VARIABLE brelk_wine32_rc OUTPUT_QUIET ERROR_QUIET)
  find_program(BRELK_QEMU_SYSTEM qemu-system-x86_64)
  if(brelk_wine32_rc EQUAL 0 AND EXISTS "${BRELK_WIN32_EXE}")
    set(brelk_runner host)
  elseif(BRELK_QEMU_SYSTEM AND EXISTS /usr/lib/i386-linux-gnu/wine AND EXISTS "${BRELK_WIN32_EXE}")
    set(brelk_runner guest)
  elseif(EXISTS /usr/lib/wine/wine64 AND EXISTS "${BRELK_WIN64_EXE}")
    set(brelk_runner win64)
  else()
    message(WARNING "No usable Wine: the Windows program is built but not run")
    return()
  endif()
endif()

set(brelk_wine_dir ${CMAKE_CURRENT_BINARY_DIR}/wine)
file(MAKE_DIRECTORY ${brelk_wine_dir})
if(brelk_runner STREQUAL "host")
  message(STATUS "Wine tests: the PE32 under the host's Wine")
  set(brelk_wine /usr/lib/wine/wine)
  set(brelk_winearch win32)
  set(brelk_exe "${BRELK_WIN32_EXE}")
  set(brelk_prefix ${brelk_wine_dir}/prefix)
elseif(brelk_runner STREQUAL "guest")
  message(STATUS "Wine tests: the PE32 under the host's 32-bit Wine in a guest under qemu-system-x86 "
                 "(this host cannot execute 32-bit code, or BRELK_WINE_RUNNER asked for it)")
  set(brelk_wine /usr/lib/wine/wine)
  set(brelk_winearch win32)
  set(brelk_exe "${BRELK_WIN32_EXE}")
  set(brelk_prefix /var/lib/brelk/prefix)  # made in the image by tests/guest/image.sh
elseif(brelk_runner STREQUAL "win64")
  message(STATUS "Wine tests: the 64-bit image under the host's 64-bit Wine, standing in for the PE32")
  set(brelk_wine /usr/lib/wine/wine64)
  set(brelk_winearch win64)
  set(brelk_exe "${BRELK_WIN64_EXE}")
  set(brelk_prefix ${brelk_wine_dir}/prefix)
else()
  message(FATAL_ERROR "BRELK_WINE_RUNNER: unknown value ${BRELK_WINE_RUNNER}")
endif()

set(brelk_wine_env
  "BRELK_WINE=${brelk_wine}"
  "WINEARCH=${brelk_winearch}"
  "WINEPREFIX=${brelk_prefix}")
get_filename_component(brelk_exe_dir "${brelk_exe}" DIRECTORY)

# brelk_wine_test(NAME TIMEOUT COMMAND...): the command with the Wine
# environment, on this host or, for the guest, as a job in the one guest
# machine of this test run.
if(brelk_runner STREQUAL "guest")
  # The image is kept per machine, outside the build tree (image.sh); the
  # link names the one this tree's recipe makes.
  set(brelk_guest_image ${CMAKE_BINARY_DIR}/guest)
  set(brelk_guest_state ${CMAKE_BINARY_DIR}/guest-machine)
  set(brelk_machine python3 ${CMAKE_CURRENT_SOURCE_DIR}/guest/machine.py)
  add_test(NAME guest.image COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/guest/image.sh ${brelk_guest_image})
  set_tests_properties(guest.image PROPERTIES FIXTURES_SETUP guest_image TIMEOUT 2700 LABELS guest)
  # The cache itself, with stand-ins for the slow steps.
  add_test(NAME guest.image_cache COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/guest/image_test.sh)
  set_tests_properties(guest.image_cache PROPERTIES TIMEOUT 120 LABELS guest)
  # One boot for the whole test run: started before the first guest test,
  # stopped after the last (and by its supervisor, should CTest end first).
  add_test(NAME guest.start COMMAND ${brelk_machine} start ${brelk_guest_state} --image ${brelk_guest_image}
           --boot-timeout 600 --share ${PROJECT_SOURCE_DIR}:ro --share ${brelk_exe_dir}:ro
           --share ${PROJECT_BINARY_DIR})
  set_tests_properties(guest.start PROPERTIES FIXTURES_SETUP wine FIXTURES_REQUIRED guest_image TIMEOUT 700
    RESOURCE_LOCK guest LABELS guest)
  add_test(NAME guest.stop COMMAND ${brelk_machine} stop ${brelk_guest_state})
  set_tests_properties(guest.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 300 RESOURCE_LOCK guest LABELS guest)
  add_test(NAME guest.run COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/guest/run_test.py ${brelk_guest_state}
           ${brelk_guest_image})
  set_tests_properties(guest.run PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900 RESOURCE_GROUPS guest:1 LABELS guest)
  set(brelk_guest_job ${brelk_machine} job ${brelk_guest_state})
  foreach(e IN LISTS brelk_wine_env)
    list(APPEND brelk_guest_job --env ${e})
  endforeach()
  list(APPEND brelk_guest_job --env PATH=/usr/lib/wine:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin)
  # brelk_guest_test(NAME TIMEOUT fresh|warm COMMAND...): fresh, in a copy of
  # the prefix with a server of its own (a test that shows a window, changes
  # the prefix or needs its own server); warm, in the image's prefix, whose
  # server the guest keeps running from one test to the next.
  function(brelk_guest_test name timeout prefix)
    # The job's own limit kills it inside the guest and says so; CTest's is
    # only a backstop. The guest runs two jobs at once (one per processor)
    # and queues the rest; the job's limit starts when it starts, and CTest's
    # allows for a wait in the queue as long. CTest itself starts no more
    # than two (the resource file slots.json, which CMakeLists.txt names), so
    # that no test waits in the guest's queue holding one of CTest's slots
    # or locks.
    math(EXPR job_timeout "${timeout} - 60")
    math(EXPR ctest_timeout "2 * ${timeout}")
    set(extra_env "")
    foreach(e IN LISTS BRELK_TEST_ENV)
      list(APPEND extra_env --env ${e})
    endforeach()
    if(prefix STREQUAL "fresh")
      # A server that stays up keeps each Wine start of the job warm.
      set(command --fresh-prefix ${extra_env} --timeout ${job_timeout}
          -- sh -c "wineserver -p && exec \"\$@\"" sh ${ARGN})
    else()
      set(command ${extra_env} --timeout ${job_timeout} -- ${ARGN})
    endif()
    add_test(NAME ${name} COMMAND ${brelk_guest_job} ${command})
    # Started before the host's tests (a high COST): the guest's are the
    # longest chain of the run.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${ctest_timeout}
      RESOURCE_GROUPS guest:1 COST 100 LABELS guest)
  endfunction()
  function(brelk_wine_test name timeout)
    brelk_guest_test(${name} ${timeout} fresh ${ARGN})
  endfunction()
  function(brelk_wine_warm_test name timeout)
    brelk_guest_test(${name} ${timeout} warm ${ARGN})
  endfunction()
else()
  add_test(NAME wine.prefix
    COMMAND ${CMAKE_COMMAND} -E env ${brelk_wine_env} "PATH=/usr/lib/wine:$ENV{PATH}"
            python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine.py setup)
  set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 900 RESOURCE_LOCK wineserver)
  function(brelk_wine_test name timeout)
    add_test(NAME ${name} COMMAND ${ARGN})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${timeout} RESOURCE_LOCK wineserver
      ENVIRONMENT "${brelk_wine_env};PATH=/usr/lib/wine:$ENV{PATH};${BRELK_TEST_ENV}")
  endfunction()
  # On the host every Wine test shares the build tree's prefix already.
  function(brelk_wine_warm_test name timeout)
    brelk_wine_test(${name} ${timeout} ${ARGN})
  endfunction()
endif()

# brelk_layer_test(NAME TIMEOUT COMMAND...): a test of the Windows layer's
# behaviour, which is the same source in both images. Where the PE32 runs in
# the guest, these run the 64-bit image under the host's 64-bit Wine, in a
# prefix of their own (names ending .wine64), and the PE32 keeps one case of
# each kind in the guest; elsewhere they are Wine tests like the others.
# brelk_layer_exe and brelk_layer_wine name the image and the loader.
set(brelk_layer_split OFF)
if(brelk_runner STREQUAL "guest" AND EXISTS "${BRELK_WIN64_EXE}" AND EXISTS /usr/lib/wine/wine64)
  set(brelk_layer_split ON)
  set(brelk_layer_exe "${BRELK_WIN64_EXE}")
  set(brelk_layer_wine /usr/lib/wine/wine64)
  set(brelk_layer_env BRELK_WINE=${brelk_layer_wine} WINEARCH=win64 WINEPREFIX=${brelk_wine_dir}/prefix64)
  add_test(NAME wine64.prefix
    COMMAND ${CMAKE_COMMAND} -E env ${brelk_layer_env} "PATH=/usr/lib/wine:$ENV{PATH}"
            python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine.py setup)
  set_tests_properties(wine64.prefix PROPERTIES FIXTURES_SETUP wine64 TIMEOUT 900 RESOURCE_LOCK wineserver64)
  # Several at once on the prefix's one server, as a user's programs run on
  # theirs (the one test that ends and restarts its server, slow_desktop,
  # does so on a copy of the prefix of its own). Started early (a high
  # COST): together they take minutes.
  function(brelk_layer_test name timeout)
    add_test(NAME ${name} COMMAND ${ARGN})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine64 TIMEOUT ${timeout}
      COST 60 ENVIRONMENT "${brelk_layer_env};PATH=/usr/lib/wine:$ENV{PATH};${BRELK_TEST_ENV}")
  endfunction()
  message(STATUS "Wine tests: the Windows layer's own tests also with the 64-bit image under the host's 64-bit Wine")
else()
  set(brelk_layer_exe "${brelk_exe}")
  set(brelk_layer_wine "${brelk_wine}")
  function(brelk_layer_test name timeout)
    brelk_wine_test(${name} ${timeout} ${ARGN})
  endfunction()
endif()
get_filename_component(brelk_layer_exe_dir "${brelk_layer_exe}" DIRECTORY)

# The end-to-end fixture table, the binary of the POSIX build as it is.
set(BRELK_TEST_ENV BRELK_TARGET=win32 BRELK_PROGRAM=${brelk_exe}
    BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/launch BRELK_CAPTION=brelk-install.exe)
# In two shards at once: each case starts Wine, which under emulation takes
# seconds of one processor. Where the PE32 runs in the guest, the whole
# table is the Windows layer's behaviour, run with the 64-bit image on the
# host (e2e.wine64); the PE32 keeps the cases where its 32-bit image or the
# 32-bit Wine could make a difference: the typical package and a second run,
# names through the ANSI code page and 8.3 aliases, path and directory
# lengths, read-only files, case twins, names Win32 reads as other paths,
# links, and the closing message's composition.
if(brelk_layer_split)
  brelk_wine_warm_test(e2e.wine 1800 ${CMAKE_CURRENT_SOURCE_DIR}/wine/shards.sh 2 $<TARGET_FILE:e2e_tests>
    "--gtest_filter=Install.NamesFiveFilesAndCountsTheRest:Install.LinksToOtherFilesOfThePackage:*/MixedPackage:*/SecondRunKeepsLayout:*/TopLevelMandelfWins:*/ReadOnlyHeaderIsCopiedAndStays:*/UpperCaseNames:*/StartDirectoryTheCodePageCannotSpell:*/HeaderTheCodePageCannotSpell:*/OnlyLongNamesMatch:*/TargetPathTooLong:*/CurrentDirectoryTooLong:*/CaseTwinsStayInEveryRun:*/DriveRelativeNames:*/FailedCopyKeepsSource")
  set(BRELK_TEST_ENV BRELK_TARGET=win32 BRELK_PROGRAM=${brelk_layer_exe}
      BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/launch BRELK_CAPTION=brelk-install.exe)
  brelk_layer_test(e2e.wine64 900 ${CMAKE_CURRENT_SOURCE_DIR}/wine/shards.sh 2 $<TARGET_FILE:e2e_tests>)
else()
  brelk_wine_warm_test(e2e.wine 1800 ${CMAKE_CURRENT_SOURCE_DIR}/wine/shards.sh 2 $<TARGET_FILE:e2e_tests>)
endif()
set(BRELK_TEST_ENV "")

brelk_wine_warm_test(wine.box 900
  python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/box_test.py "${brelk_exe}" "${brelk_exe_dir}/spawn.exe")

# The tests that show a window do so on a display of their own, on a desktop
# made ready before (in-xvfb.sh, with spawn.exe --desktop): the box in a
# real window, then the floating-point guard around it, on one desktop.
brelk_wine_test(wine.window 900
  ${CMAKE_CURRENT_SOURCE_DIR}/wine/in-xvfb.sh "${brelk_exe_dir}/spawn.exe"
  ${CMAKE_CURRENT_SOURCE_DIR}/wine/window_tests.sh "${brelk_exe}" ${brelk_wine_dir}/box.png
  "${brelk_exe_dir}/fp_box_test.exe")
set(brelk_display_tests wine.window)

# The same window while the desktop's explorer takes longer to start than
# Wine waits for it: held in its start (hold_explorer.cpp, slow_desktop_test.py).
# The hold is loaded into this host's processes, so the test runs the 64-bit
# image under the host's 64-bit Wine.
if(brelk_runner STREQUAL "win64" OR brelk_layer_split)
  add_library(brelk_hold_explorer MODULE wine/hold_explorer.cpp)
  target_link_libraries(brelk_hold_explorer PRIVATE ${CMAKE_DL_LIBS})
  # Loaded into uninstrumented programs: never under the sanitizers.
  target_compile_options(brelk_hold_explorer PRIVATE -fno-sanitize=all)
  target_link_options(brelk_hold_explorer PRIVATE -fno-sanitize=all)
  if(brelk_layer_split)
    set(brelk_slow_desktop slow_desktop.wine64)
  else()
    set(brelk_slow_desktop slow_desktop.wine)
  endif()
  brelk_layer_test(${brelk_slow_desktop} 900
    python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/slow_desktop_test.py $<TARGET_FILE:brelk_hold_explorer>
    "${brelk_layer_exe_dir}/spawn.exe" ${CMAKE_CURRENT_SOURCE_DIR}/wine/in-xvfb.sh
    ${CMAKE_CURRENT_SOURCE_DIR}/wine/window_test.sh "${brelk_layer_exe}" ${brelk_wine_dir}/slow_desktop.png)
  list(APPEND brelk_display_tests ${brelk_slow_desktop})
endif()
# One virtual display at a time: xvfb-run -a takes the first free display
# number, which two starting at once could both take.
set_property(TEST ${brelk_display_tests} APPEND PROPERTY RESOURCE_LOCK display)

# The program's papers, read back as Windows reads them: the version
# resource and the manifest of each image built.
include(${PROJECT_SOURCE_DIR}/cmake/papers.cmake)
set(brelk_images "")
foreach(image "${BRELK_WIN32_EXE}" "${BRELK_WIN64_EXE}")
  if(EXISTS "${image}")
    list(APPEND brelk_images "${image}")
  endif()
endforeach()
if(brelk_layer_split)
  set(brelk_papers papers.wine64)
else()
  set(brelk_papers papers.wine)
endif()
brelk_layer_test(${brelk_papers} 300 env WINEDEBUG=-all ${brelk_layer_wine} "${brelk_layer_exe_dir}/papers_test.exe"
  ${PROJECT_VERSION} "${BRELK_COPYRIGHT}" ${brelk_images})

# The signing step (scripts/sign.sh) with a throwaway key: each image
# signed, verified, and run on the sample package.
brelk_wine_warm_test(sign.wine 900 ${CMAKE_CURRENT_SOURCE_DIR}/package/sign_test.sh "${brelk_exe}"
  ${PROJECT_SOURCE_DIR}/examples/package)
if(brelk_layer_split)
  brelk_layer_test(sign.wine64 900 ${CMAKE_CURRENT_SOURCE_DIR}/package/sign_test.sh "${brelk_layer_exe}"
    ${PROJECT_SOURCE_DIR}/examples/package)
endif()

# Started in the Windows directory, the program refuses to sort it.
brelk_wine_warm_test(wine.windows_dir 900 ${CMAKE_CURRENT_SOURCE_DIR}/wine/windows_dir_test.sh "${brelk_exe}")

# The file operations' contract, the same test source as the POSIX layer's,
# held by the Windows layer.
# Run from a copy on the machine's own disk: see run_local.sh.
if(brelk_layer_split)
  set(brelk_contract contract.wine64)
else()
  set(brelk_contract contract.wine)
endif()
brelk_layer_test(${brelk_contract} 900
  ${CMAKE_CURRENT_SOURCE_DIR}/wine/run_local.sh "${brelk_layer_exe_dir}/contract_tests.exe"
  env WINELOADER=${brelk_layer_wine} WINEDEBUG=-all ${brelk_layer_wine})

# Links of the package's owner, met by root's run of the Windows program:
# the same table as hostile.links, with what Wine makes differ.
if(brelk_layer_split)
  set(brelk_links links.wine64)
else()
  set(brelk_links links.wine)
endif()
set(BRELK_TEST_ENV BRELK_PROGRAM=${brelk_layer_exe} BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/launch
    BRELK_CAPTION=brelk-install.exe)
brelk_layer_test(${brelk_links} 900 $<TARGET_FILE:link_tests>)
set(BRELK_TEST_ENV "")

# Runs at once in one package directory, and runs racing a kill, as for the
# POSIX program; fewer trials, since each start of Wine costs what a whole
# POSIX run does (and far more in the emulated guest, where the PE32 keeps
# one case, two runs at once, and the 64-bit image on the host runs them all).
set(BRELK_TEST_ENV BRELK_PROGRAM=${brelk_layer_exe} BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/exec
    BRELK_TRIALS=4)
if(brelk_layer_split)
  brelk_layer_test(concurrent.wine64 1800 $<TARGET_FILE:concurrent_tests>)
  set(BRELK_TEST_ENV BRELK_PROGRAM=${brelk_exe} BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/exec
      BRELK_TRIALS=2)
  brelk_wine_warm_test(concurrent.wine 1800 $<TARGET_FILE:concurrent_tests>
    --gtest_filter=Runs/Concurrent.RunsAtOnceLoseNothing/0)
else()
  if(brelk_runner STREQUAL "guest")
    set(BRELK_TEST_ENV BRELK_PROGRAM=${brelk_exe} BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/exec
        BRELK_TRIALS=2)
  endif()
  brelk_wine_test(concurrent.wine 1800 $<TARGET_FILE:concurrent_tests>)
endif()
set(BRELK_TEST_ENV "")
