# Shared build helpers for every Korvane module.

set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic)
if(KORVANE_WERROR)
  list(APPEND KORVANE_WARNINGS -Werror)
endif()

function(korvane_apply_options target)
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
  if(KORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# korvane_library(NAME SOURCES src... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with include/ as its public header directory.
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  korvane_apply_options(${name})
  if(KORVANE_SANITIZE)
    target_link_options(${name} INTERFACE -fsanitize=address,undefined)
  endif()
endfunction()

# The headers nearly every test includes (the test framework, JSON, fmt and
# the standard library's heaviest), compiled once per build into one GCC
# precompiled header that every test binary shares; where it does not fit a
# target's flags GCC says so (-Winvalid-pch) and reads the headers as usual.
set(KORVANE_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <vector>)

# The target that owns the tests' precompiled header: built with the flags
# every test binary has, with a C source too so that the tests with C sources
# can share it.
function(korvane_test_pch)
  if(TARGET korvane-test-pch)
    return()
  endif()
  set(dir "${PROJECT_BINARY_DIR}/korvane-test-pch")
  # An executable, as the tests are: a header precompiled for a library
  # (-fPIC) does not fit their -fPIE.
  file(WRITE "${dir}/pch.cpp" "int main() { return 0; }\n")
  file(WRITE "${dir}/pch.c" "typedef int korvane_test_pch_c;\n")
  add_executable(korvane-test-pch "${dir}/pch.cpp" "${dir}/pch.c")
  # -pthread (_REENTRANT) as the tests have it through GLib and GTest.
  target_compile_options(korvane-test-pch PRIVATE -pthread)
  target_link_libraries(korvane-test-pch PRIVATE fmt::fmt GTest::gtest GTest::gmock Threads::Threads)
  korvane_apply_options(korvane-test-pch)
  target_compile_definitions(korvane-test-pch PRIVATE
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The C files get a header of their own language (one is needed for the
  # C header to exist at all).
  set(headers "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  foreach(h IN LISTS KORVANE_TEST_PCH_HEADERS)
    string(REPLACE ">" "$<ANGLE-R>" h "${h}")
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(korvane-test-pch PRIVATE ${headers})
endfunction()

# korvane_test(NAME SOURCES src... LIBS lib... [LABELS label...])
# A GoogleTest binary whose cases are registered with CTest one by one,
# labelled with the binary's name (ctest -L NAME runs one binary) and LABELS.
function(korvane_test name)
  if(NOT KORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  korvane_apply_options(${name})
  # korvane_wait.hpp: the tests' waits on events with a limit for a hang only.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    korvane_test_pch()
    # The flags the shared header was made with.
    target_compile_options(${name} PRIVATE -pthread)
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_precompile_headers(${name} REUSE_FROM korvane-test-pch)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES LABELS ${name} TIMEOUT 300)
  # PROPERTIES cannot carry a list (CMake 3.25 splits it on the way to the
  # discovery script), so the further labels are set by a script CTest runs
  # after the discovered cases are registered, over their list.
  if(ARG_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${name};${ARG_LABELS}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()

# The screens users have, for the GNOME desktop's monitor tests: a second
# monitor right of the first, a smaller one left of a primary at scale 2, one
# monitor at fractional scale 1.5 and at 2 in the logical layout.
# name | virtual monitors | fractional scaling | layout (monitors.py) | the dialog's monitor | its scale | more monitors to tick
set(KORVANE_MONITOR_LAYOUTS
    "right|1920x1080 1280x1024||0,0,1,primary 1920,0,1|0,0,1920,1080|1|1"
    "left-scale2|1920x1080 1280x1024||1280,0,2,primary 0,0,1|1280,0,1920,1080|2|1"
    "fractional-1.5|1920x1080|1|0,0,1.5,primary|0,0,1920,1080|1.5|0"
    "logical-scale2|1920x1080|1|0,0,2,primary|0,0,1920,1080|2|0")

# A layout's name and the environment that sets the desktop up so and tells
# the test what the portal's dialog shows.
function(korvane_monitor_layout layout name_var env_var)
  string(REPLACE "|" ";" f "${layout}")
  list(GET f 0 name)
  list(GET f 1 monitors)
  list(GET f 2 fractional)
  list(GET f 3 arrangement)
  list(GET f 4 area)
  list(GET f 5 scale)
  list(GET f 6 more)
  set(${name_var} ${name} PARENT_SCOPE)
  set(${env_var} "KORVANE_DESKTOP_MONITORS=${monitors}" "KORVANE_DESKTOP_FRACTIONAL=${fractional}"
      "KORVANE_TEST_MONITORS=${arrangement}" "KORVANE_TEST_DIALOG_AREA=${area}"
      "KORVANE_TEST_DIALOG_SCALE=${scale}" "KORVANE_TEST_MORE_MONITORS=${more}" PARENT_SCOPE)
endfunction()
