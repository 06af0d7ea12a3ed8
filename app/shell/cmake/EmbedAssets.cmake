# qv_shell_embed_assets(<target> DIST <dir> [DEPENDS <files or stamps>...])
# Compiles every file below <dir> into <target> as a compressed GResource
# under /korvane/app, the prefix the shell serves korvane://app/ from. The
# file list is taken when the resource is built, so a front-end build that
# produces new hashed names needs no new configure run.
set(QV_SHELL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(qv_shell_embed_assets target)
  cmake_parse_arguments(ARG "" "DIST" "DEPENDS" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}-assets)
  add_custom_command(
    OUTPUT ${base}.c
    COMMAND ${CMAKE_COMMAND} -DDIST=${ARG_DIST} -DPREFIX=/korvane/app -DOUT=${base}.gresource.xml
            -P ${QV_SHELL_CMAKE_DIR}/gresource_xml.cmake
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${ARG_DIST} --target=${base}.c --generate-source
            --c-name=korvane_assets ${base}.gresource.xml
    DEPENDS ${ARG_DEPENDS} ${QV_SHELL_CMAKE_DIR}/gresource_xml.cmake
    COMMENT "Embedding the front end of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${base}.c)
  set_source_files_properties(${base}.c PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
