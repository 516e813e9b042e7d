# Chooses where the Windows program runs and registers the Wine tests.
#   host   the PE32 under the host's Wine, where the host executes 32-bit code;
#   guest  the PE32 under Wine in a Debian guest under qemu-system-x86, where
#          it cannot (tests/guest/: the image is built on first use and kept
#          in the build tree);
#   win64  the 64-bit image of the same source under the host's 64-bit Wine,
#          only where neither of the others can be had.
# BRELK_WINE_RUNNER picks one by hand; auto takes the first that can run here.
set(BRELK_WINE_RUNNER auto CACHE STRING "Where the Wine tests run the Windows program: auto, host, guest or win64")
set_property(CACHE BRELK_WINE_RUNNER PROPERTY STRINGS auto host guest win64)

set(brelk_runner ${BRELK_WINE_RUNNER})
if(brelk_runner STREQUAL "auto")
  execute_process(COMMAND /usr/lib/wine/wine --version RESULT_VARIABLE brelk_wine32_rc OUTPUT_QUIET ERROR_QUIET)
  find_program(BRELK_QEMU_SYSTEM qemu-system-x86_64)
  find_program(BRELK_MMDEBSTRAP mmdebstrap)
  if(brelk_wine32_rc EQUAL 0 AND EXISTS "${BRELK_WIN32_EXE}")
    set(brelk_runner host)
  elseif(BRELK_QEMU_SYSTEM AND BRELK_MMDEBSTRAP AND EXISTS "${BRELK_WIN32_EXE}")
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
  message(STATUS "Wine tests: the PE32 under Wine in a Debian guest under qemu-system-x86 "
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
# environment, on this host or, for the guest, inside a guest of its own.
if(brelk_runner STREQUAL "guest")
  set(brelk_guest_image ${CMAKE_BINARY_DIR}/guest)
  add_test(NAME guest.image COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/guest/image.sh ${brelk_guest_image})
  # The emulated guest keeps both cores busy: the tests that would share
  # them with it (kills at chosen moments among them) wait for it instead.
  set_tests_properties(guest.image PROPERTIES FIXTURES_SETUP wine TIMEOUT 2700 RUN_SERIAL TRUE)
  add_test(NAME guest.run COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/guest/run_test.py ${brelk_guest_image})
  set_tests_properties(guest.run PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 1500 RUN_SERIAL TRUE)
  set(brelk_guest_run python3 ${CMAKE_CURRENT_SOURCE_DIR}/guest/run.py --image ${brelk_guest_image}
      --share ${PROJECT_SOURCE_DIR}:ro --share ${brelk_exe_dir}:ro --share ${PROJECT_BINARY_DIR})
  foreach(e IN LISTS brelk_wine_env)
    list(APPEND brelk_guest_run --env ${e})
  endforeach()
  list(APPEND brelk_guest_run --env PATH=/usr/lib/wine:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin)
  function(brelk_wine_test name timeout)
    # The guest's own limit ends a hung guest; CTest's is only a backstop.
    math(EXPR guest_timeout "${timeout} - 60")
    set(extra_env "")
    foreach(e IN LISTS BRELK_TEST_ENV)
      list(APPEND extra_env --env ${e})
    endforeach()
    # A server that stays up keeps each Wine start inside the guest warm.
    add_test(NAME ${name} COMMAND ${brelk_guest_run} ${extra_env} --timeout ${guest_timeout}
             -- sh -c "wineserver -p && exec \"\$@\"" sh ${ARGN})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${timeout} RUN_SERIAL TRUE)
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
endif()

# The end-to-end fixture table, the binary of the POSIX build as it is.
set(BRELK_TEST_ENV BRELK_TARGET=win32 BRELK_PROGRAM=${brelk_exe}
    BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/launch BRELK_CAPTION=brelk-install.exe)
brelk_wine_test(e2e.wine 1800 $<TARGET_FILE:e2e_tests>)
set(BRELK_TEST_ENV "")

brelk_wine_test(wine.box 900
  python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/box_test.py "${brelk_exe}" "${brelk_exe_dir}/spawn.exe")

brelk_wine_test(wine.window 900
  ${CMAKE_CURRENT_SOURCE_DIR}/wine/in-xvfb.sh
  ${CMAKE_CURRENT_SOURCE_DIR}/wine/window_test.sh "${brelk_exe}" ${brelk_wine_dir}/box.png)

brelk_wine_test(wine.fpguard 900
  ${CMAKE_CURRENT_SOURCE_DIR}/wine/in-xvfb.sh
  env WINELOADER=${brelk_wine} WINEDEBUG=-all ${brelk_wine} "${brelk_exe_dir}/fp_box_test.exe")

# Started in the Windows directory, the program refuses to sort it.
brelk_wine_test(wine.windows_dir 900 ${CMAKE_CURRENT_SOURCE_DIR}/wine/windows_dir_test.sh "${brelk_exe}")

# The file operations' contract, the same test source as the POSIX layer's,
# held by the Windows layer.
# Run from a copy on the machine's own disk: see run_local.sh.
brelk_wine_test(contract.wine 900
  ${CMAKE_CURRENT_SOURCE_DIR}/wine/run_local.sh "${brelk_exe_dir}/contract_tests.exe"
  env WINELOADER=${brelk_wine} WINEDEBUG=-all ${brelk_wine})

# Runs at once in one package directory, and runs racing a kill, as for the
# POSIX program; fewer trials, since each start of Wine costs what a whole
# POSIX run does (and far more in the emulated guest).
if(brelk_runner STREQUAL "guest")
  set(brelk_trials 2)
else()
  set(brelk_trials 4)
endif()
set(BRELK_TEST_ENV BRELK_PROGRAM=${brelk_exe} BRELK_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/wine/exec
    BRELK_TRIALS=${brelk_trials})
brelk_wine_test(concurrent.wine 1800 $<TARGET_FILE:concurrent_tests>)
set(BRELK_TEST_ENV "")
