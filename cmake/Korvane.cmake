# Shared build helpers for every Korvane module.

set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic)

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
