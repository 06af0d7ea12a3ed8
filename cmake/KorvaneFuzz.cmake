# libFuzzer builds (clang only, -DKORVANE_FUZZ=ON). The libraries a fuzz
# target reaches are compiled with the fuzzer's coverage and with address and
# undefined-behaviour sanitizers; every sanitizer report ends the run.

set(KORVANE_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# clang 16 implements what libstdc++ 12 needs for <expected> but does not
# announce that concepts level; the fuzz build tells it.
set(KORVANE_FUZZ_CLANG_FIXES -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)

function(korvane_fuzz_instrument target)
  target_compile_options(${target} PUBLIC ${KORVANE_FUZZ_CLANG_FIXES}
                                   PRIVATE -fsanitize=fuzzer-no-link ${KORVANE_FUZZ_SANITIZERS})
endfunction()

# korvane_fuzz_target(NAME SOURCES src... LIBS lib...)
function(korvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KORVANE_FUZZ_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${KORVANE_FUZZ_SANITIZERS})
endfunction()
