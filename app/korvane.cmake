# The korvane program: the application core in the window shell, with the
# front end built by Vite and compiled into the binary.
if(NOT TARGET qv-app OR NOT TARGET qv-shell)
  return()
endif()

set(korvane_frontend ${PROJECT_SOURCE_DIR}/frontend)
if(EXISTS ${korvane_frontend}/package.json)
  find_program(NPM npm REQUIRED)
  # Built into the build tree, so presets built side by side do not share an
  # output directory.
  set(KORVANE_FRONTEND_DIST ${PROJECT_BINARY_DIR}/frontend/dist)
  file(GLOB_RECURSE korvane_frontend_sources CONFIGURE_DEPENDS
       ${korvane_frontend}/src/* ${korvane_frontend}/public/*)
  set(korvane_frontend_stamp ${PROJECT_BINARY_DIR}/frontend/build.stamp)
  # The copyright notices of the npm packages the bundle embeds, for the
  # package's copyright file (install.cmake).
  set(KORVANE_FRONTEND_NOTICES ${PROJECT_BINARY_DIR}/frontend/embedded-copyright)
  add_custom_command(
    OUTPUT ${korvane_frontend_stamp}
    BYPRODUCTS ${KORVANE_FRONTEND_NOTICES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/frontend
    COMMAND sh -c "test -d node_modules || { echo 'frontend/node_modules is missing: run scripts/install-deps.sh (npm ci)' >&2; exit 1; }"
    # KORVANE_WERROR: a warning of the page's build fails it, as a compiler warning does.
    COMMAND ${CMAKE_COMMAND} -E env KORVANE_NOTICES=${KORVANE_FRONTEND_NOTICES}
            KORVANE_WERROR=$<IF:$<BOOL:${KORVANE_WERROR}>,ON,OFF>
            ${NPM} run --silent build -- --outDir ${KORVANE_FRONTEND_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${korvane_frontend_stamp}
    WORKING_DIRECTORY ${korvane_frontend}
    DEPENDS ${korvane_frontend_sources} ${korvane_frontend}/index.html ${korvane_frontend}/package.json
            ${korvane_frontend}/package-lock.json ${korvane_frontend}/vite.config.ts ${korvane_frontend}/notices.mjs
    COMMENT "Building the front end (vite build)"
    VERBATIM)
  set(korvane_asset_depends ${korvane_frontend_stamp})
else()
  message(WARNING "frontend/ not found: korvane embeds the shell's test page")
  set(KORVANE_FRONTEND_DIST ${PROJECT_SOURCE_DIR}/app/shell/tests/dist)
  file(GLOB_RECURSE korvane_asset_depends CONFIGURE_DEPENDS ${KORVANE_FRONTEND_DIST}/*)
endif()

add_executable(korvane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(korvane PRIVATE qv-app qv-shell)
korvane_apply_options(korvane)
if(KORVANE_TEST_HOOKS)
  target_compile_definitions(korvane PRIVATE KORVANE_TEST_HOOKS=1)
endif()
set_target_properties(korvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/app)
qv_shell_embed_assets(korvane DIST ${KORVANE_FRONTEND_DIST} DEPENDS ${korvane_asset_depends})

# The shell's end-to-end tests against the real program and its real front end.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS)
  add_test(NAME korvane-e2e COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/app/shell/tests/e2e/test_shell.py)
  set_tests_properties(korvane-e2e PROPERTIES
    COST 50
    LABELS "korvane-e2e;e2e"
    TIMEOUT 300
    ENVIRONMENT "KORVANE_E2E_APP=$<TARGET_FILE:korvane>;KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST};KORVANE_E2E_KIND=korvane")
endif()

# One Korvane per session: the bus name, second starts, a foreign owner.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS)
  add_test(NAME korvane-single-instance-e2e COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/app/shell/tests/e2e/test_single_instance.py)
  set_tests_properties(korvane-single-instance-e2e PROPERTIES
    COST 50
    LABELS "korvane-e2e;e2e"
    TIMEOUT 300
    ENVIRONMENT "KORVANE_E2E_APP=$<TARGET_FILE:korvane>;KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST};KORVANE_E2E_KIND=korvane")
endif()

# The page's frame (status line, log panel, settings, language) in the real window.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS)
  add_test(NAME korvane-frontend-e2e COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/frontend/e2e/webdriver/test_frame.py)
  set_tests_properties(korvane-frontend-e2e PROPERTIES
    LABELS "frontend-e2e;e2e"
    TIMEOUT 300
    ENVIRONMENT "KORVANE_E2E_APP=$<TARGET_FILE:korvane>;KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST};KORVANE_E2E_KIND=korvane")
  # the anchor list, editor and cropper, checked on disk
  add_test(NAME korvane-anchor-editor-e2e COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/frontend/e2e/webdriver/test_anchor_editor.py)
  set_tests_properties(korvane-anchor-editor-e2e PROPERTIES
    COST 50
    LABELS "frontend-e2e;e2e"
    TIMEOUT 300
    ENVIRONMENT "KORVANE_E2E_APP=$<TARGET_FILE:korvane>;KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST};KORVANE_E2E_KIND=korvane")
  # closing the window right after an edit, checked on disk
  add_test(NAME korvane-close-e2e COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/frontend/e2e/webdriver/test_close.py)
  set_tests_properties(korvane-close-e2e PROPERTIES
    COST 50
    LABELS "frontend-e2e;e2e"
    TIMEOUT 300
    ENVIRONMENT "KORVANE_E2E_APP=$<TARGET_FILE:korvane>;KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST};KORVANE_E2E_KIND=korvane")
endif()

# korvane_core_e2e(NAME SCRIPT): a Python test of app/core/tests/e2e/ against
# the real program under the test environment's display.
function(korvane_core_e2e name script)
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/app/core/tests/e2e/${script})
  set_tests_properties(${name} PROPERTIES
    COST 50
    LABELS "korvane-e2e;e2e"
    TIMEOUT 300
    ENVIRONMENT "KORVANE_E2E_APP=$<TARGET_FILE:korvane>;KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST};KORVANE_E2E_KIND=korvane")
endfunction()
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS)
  # Script runs one after another in one start hold no more descriptors or
  # threads (KORVANE_E2E_RUNS=1000 by hand); the run log stays bounded.
  korvane_core_e2e(korvane-runs-e2e test_runs_hold_nothing.py)
  # The page and its saves while the desktop's input permission dialog stays open.
  korvane_core_e2e(korvane-input-pending-e2e test_input_permission_pending.py)
  # The open project's folder moved away under the program.
  korvane_core_e2e(korvane-project-moved-e2e test_project_moved.py)
endif()

# The blocks, script and recorder tabs against the real program.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS AND EXISTS ${korvane_frontend}/e2e/blocks.e2e.py)
  add_test(NAME korvane-blocks-e2e COMMAND /usr/bin/python3 ${korvane_frontend}/e2e/blocks.e2e.py)
  set_tests_properties(korvane-blocks-e2e PROPERTIES
    LABELS "korvane-e2e;e2e"
    TIMEOUT 300
    ENVIRONMENT "KORVANE_E2E_APP=$<TARGET_FILE:korvane>;KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST}")
endif()

# korvane_desktop_e2e(NAME SCRIPT TIMEOUT [VAR=VALUE...]): a Python test of
# frontend/e2e/webdriver/ against the real program on the headless GNOME
# desktop, which the desktop tests take in turns.
function(korvane_desktop_e2e name script timeout)
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/with-gnome-desktop /usr/bin/python3
                   ${korvane_frontend}/e2e/webdriver/${script})
  set(env "KORVANE_E2E_APP=$<TARGET_FILE:korvane>" "KORVANE_E2E_DIST=${KORVANE_FRONTEND_DIST}" ${ARGN})
  set_tests_properties(${name} PROPERTIES
    LABELS "desktop;e2e"
    TIMEOUT ${timeout}
    RESOURCE_LOCK gnome_desktop COST 100
    ENVIRONMENT "${env}")
endfunction()

# A capture through the real Screenshot portal of the headless GNOME desktop.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS AND EXISTS ${korvane_frontend}/e2e/webdriver/test_capture_desktop.py)
  korvane_desktop_e2e(korvane-capture-desktop test_capture_desktop.py 300)
endif()

# Where the window comes back after a countdown capture and its full-screen
# cropper, maximized and floating.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS AND EXISTS ${korvane_frontend}/e2e/webdriver/test_window_place_desktop.py)
  korvane_desktop_e2e(korvane-window-place-desktop test_window_place_desktop.py 400)
endif()

# A script run's first capture on the GNOME desktop, with a known picture
# under the real window.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS AND EXISTS ${korvane_frontend}/e2e/webdriver/test_script_hide_desktop.py)
  pkg_check_modules(PATTERN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(korvane-pattern-window ${PROJECT_SOURCE_DIR}/tests/desktop/pattern_window.c)
  target_link_libraries(korvane-pattern-window PRIVATE PkgConfig::PATTERN_GTK)
  korvane_apply_options(korvane-pattern-window)
  korvane_desktop_e2e(korvane-script-hide-desktop test_script_hide_desktop.py 400
                      KORVANE_PATTERN_WINDOW=$<TARGET_FILE:korvane-pattern-window>)
endif()

# Second starts of the program on the GNOME desktop, with no run and during runs.
if(KORVANE_BUILD_TESTS AND TARGET korvane-pattern-window AND EXISTS ${korvane_frontend}/e2e/webdriver/test_second_start_desktop.py)
  korvane_desktop_e2e(korvane-second-start-desktop test_second_start_desktop.py 400
                      KORVANE_PATTERN_WINDOW=$<TARGET_FILE:korvane-pattern-window>)
endif()

# The run's notification on GNOME Shell's own notification server: no banner
# over the screen during a run, withdrawn at its end; the window closed (×)
# during a run stops it, logs its outcome and leaves no notification.
if(KORVANE_BUILD_TESTS AND TARGET korvane-pattern-window AND EXISTS ${korvane_frontend}/e2e/webdriver/test_notification_stop_desktop.py)
  pkg_check_modules(DESKTOP_CLICK_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(korvane-desktop-click ${PROJECT_SOURCE_DIR}/tests/desktop/desktop_click.cpp)
  target_link_libraries(korvane-desktop-click PRIVATE PkgConfig::DESKTOP_CLICK_GIO)
  korvane_apply_options(korvane-desktop-click)
  korvane_desktop_e2e(korvane-notification-stop-desktop test_notification_stop_desktop.py 300
                      KORVANE_PATTERN_WINDOW=$<TARGET_FILE:korvane-pattern-window>
                      KORVANE_DESKTOP_CLICK=$<TARGET_FILE:korvane-desktop-click>)
endif()

# The page's items where a user meets them, in a window maximised on the GNOME
# desktop's 1280×720 screen: two cuts of one capture, a deleted sample, the
# fold, the recorder without F8, the English reference, the dark theme, a new
# project and a start refused for a locked project.
if(KORVANE_BUILD_TESTS AND KORVANE_TEST_HOOKS AND EXISTS ${korvane_frontend}/e2e/webdriver/test_page_walk_desktop.py)
  korvane_desktop_e2e(korvane-page-walk-desktop test_page_walk_desktop.py 400)
endif()

# Capture and a runtime without input devices on the headless Sway desktop
# (wlroots, xdg-desktop-portal-wlr), with a known window on the screen. Their
# limit is the other desktop tests': a few seconds on a quiet machine, they
# took up to 118 s on two loaded cores beside the GNOME desktop's start.
if(KORVANE_BUILD_TESTS AND TARGET korvane-pattern-window)
  find_package(OpenCV REQUIRED COMPONENTS core imgcodecs)
  # The uinput pointer through the device seam of qv-input-linux's tests.
  add_executable(qv-app-sway-desktop-tests ${PROJECT_SOURCE_DIR}/app/core/tests/desktop/sway_desktop_test.cpp
                 ${PROJECT_SOURCE_DIR}/libs/qv-input-linux/tests/fake_uinput.cpp)
  target_link_libraries(qv-app-sway-desktop-tests PRIVATE qv-app ${OpenCV_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(qv-app-sway-desktop-tests SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_include_directories(qv-app-sway-desktop-tests PRIVATE ${PROJECT_SOURCE_DIR}/app/core/tests ${PROJECT_SOURCE_DIR}/tests/support
                             ${PROJECT_SOURCE_DIR}/libs/qv-input-linux/tests)
  korvane_apply_options(qv-app-sway-desktop-tests)
  add_test(NAME qv-app-sway-desktop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/with-sway-desktop $<TARGET_FILE:qv-app-sway-desktop-tests>)
  set_tests_properties(qv-app-sway-desktop PROPERTIES
    LABELS "desktop;qv-app-sway-desktop-tests" TIMEOUT 300 SKIP_RETURN_CODE 77
    RESOURCE_LOCK sway_desktop COST 100
    ENVIRONMENT "KORVANE_PATTERN_WINDOW=$<TARGET_FILE:korvane-pattern-window>")
  # The same desktop as its users start it: no XDG_CURRENT_DESKTOP, every
  # installed portal backend on demand.
  add_test(NAME qv-app-sway-as-started
           COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/with-sway-desktop $<TARGET_FILE:qv-app-sway-desktop-tests>
                   --gtest_filter=SwayAsStarted.*)
  set_tests_properties(qv-app-sway-as-started PROPERTIES
    LABELS "desktop;qv-app-sway-desktop-tests" TIMEOUT 300 SKIP_RETURN_CODE 77
    RESOURCE_LOCK sway_desktop COST 100
    ENVIRONMENT "KORVANE_SWAY_AS_STARTED=1")
  # As a plain install of Debian's sway leaves it: -wlr alone, no -gtk.
  add_test(NAME qv-app-sway-only-wlr
           COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop/with-sway-desktop $<TARGET_FILE:qv-app-sway-desktop-tests>
                   --gtest_filter=SwayOnlyWlr.*)
  set_tests_properties(qv-app-sway-only-wlr PROPERTIES
    LABELS "desktop;qv-app-sway-desktop-tests" TIMEOUT 300 SKIP_RETURN_CODE 77
    RESOURCE_LOCK sway_desktop COST 100
    ENVIRONMENT "KORVANE_SWAY_AS_STARTED=1;KORVANE_SWAY_PORTALS=wlr")
endif()

# The first run of each fresh start types into a GTK entry of another program
# on the GNOME desktop, its keys through the RemoteDesktop portal (the
# portal's dialog answered by korvane-desktop-grant) and the German layout.
if(KORVANE_BUILD_TESTS AND TARGET korvane-desktop-click AND EXISTS ${korvane_frontend}/e2e/webdriver/test_first_run_typing_desktop.py)
  find_package(OpenCV REQUIRED COMPONENTS core imgcodecs)
  add_executable(korvane-desktop-grant ${PROJECT_SOURCE_DIR}/tests/desktop/desktop_grant.cpp)
  target_link_libraries(korvane-desktop-grant PRIVATE qv-portal ${OpenCV_LIBS})
  target_include_directories(korvane-desktop-grant SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_include_directories(korvane-desktop-grant PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  korvane_apply_options(korvane-desktop-grant)
  korvane_desktop_e2e(korvane-first-run-typing-desktop test_first_run_typing_desktop.py 600
                      KORVANE_DESKTOP_XKB_LAYOUT=de
                      KORVANE_DESKTOP_GRANT=$<TARGET_FILE:korvane-desktop-grant>
                      KORVANE_ENTRY_PROBE=${PROJECT_SOURCE_DIR}/libs/qv-input-linux/tests/entry_probe.py)
  # A script's presses at every monitor's corners and centre land on their
  # pixels, on the screens users have: a second monitor right of the first,
  # a smaller one left of a primary at scale 2, one monitor at fractional
  # scale 1.5 and at 2 in the logical layout (the portal's dialog answered
  # there, every monitor ticked).
  if(EXISTS ${korvane_frontend}/e2e/webdriver/test_monitors_desktop.py)
    foreach(_layout IN LISTS KORVANE_MONITOR_LAYOUTS)
      korvane_monitor_layout("${_layout}" _name _env)
      korvane_desktop_e2e(korvane-monitors-${_name}-desktop test_monitors_desktop.py 400 ${_env}
                          KORVANE_DESKTOP_GRANT=$<TARGET_FILE:korvane-desktop-grant>
                          KORVANE_MONITOR_PROBE=${PROJECT_SOURCE_DIR}/libs/qv-input-linux/tests/monitor_probe.py)
    endforeach()
  endif()
endif()

# The page and its saves while the RemoteDesktop portal's dialog stays
# unanswered on the GNOME desktop; korvane-desktop-grant answers it at the end.
if(KORVANE_BUILD_TESTS AND TARGET korvane-desktop-grant AND EXISTS ${korvane_frontend}/e2e/webdriver/test_input_pending_desktop.py)
  korvane_desktop_e2e(korvane-input-pending-desktop test_input_pending_desktop.py 400
                      KORVANE_DESKTOP_GRANT=$<TARGET_FILE:korvane-desktop-grant>)
endif()

# A demonstration recorded and replayed by the real program on the GNOME
# desktop: two programs (tests/desktop/task_programs.py), text with umlauts
# in two fields, a list scrolled between two clicks, a drag; keyboard and
# mouse are umockdev devices the test types and clicks on while mutter gets
# the same input. The portal's ScreenCast dialog is answered by
# korvane-desktop-share. KORVANE_RECORD_REPLAYS runs more replays by hand.
if(KORVANE_BUILD_TESTS AND TARGET korvane-desktop-grant AND EXISTS ${korvane_frontend}/e2e/webdriver/test_record_replay_desktop.py)
  add_executable(korvane-desktop-share ${PROJECT_SOURCE_DIR}/tests/desktop/desktop_share.cpp)
  target_link_libraries(korvane-desktop-share PRIVATE qv-portal ${OpenCV_LIBS})
  target_include_directories(korvane-desktop-share SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_include_directories(korvane-desktop-share PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  korvane_apply_options(korvane-desktop-share)
  korvane_desktop_e2e(korvane-record-replay-desktop test_record_replay_desktop.py 600
                      KORVANE_DESKTOP_XKB_LAYOUT=de
                      KORVANE_DESKTOP_GRANT=$<TARGET_FILE:korvane-desktop-grant>
                      KORVANE_DESKTOP_SHARE=$<TARGET_FILE:korvane-desktop-share>
                      KORVANE_TASK_PROGRAMS=${PROJECT_SOURCE_DIR}/tests/desktop/task_programs.py)
endif()
