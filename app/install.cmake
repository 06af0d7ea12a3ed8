# What `cmake --install` puts on the system: the program, its desktop entry,
# its AppStream metainfo and its icons in the hicolor theme, all named by the
# application id the program owns on the bus.
if(NOT TARGET korvane)
  return()
endif()
include(GNUInstallDirs)

set(KORVANE_APP_ID org.korvane.Korvane)
install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/data/${KORVANE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/data/${KORVANE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icons are rendered from icons/icon.svg (rsvg-convert -w N -h N) and kept
# in the tree, so building needs no SVG renderer.
set(korvane_icons ${CMAKE_CURRENT_LIST_DIR}/icons)
set(korvane_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(pair "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:128x128@2" "128x128@2x.png:256x256"
             "icon.png:512x512")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 dir)
  install(FILES ${korvane_icons}/${file} DESTINATION ${korvane_hicolor}/${dir}/apps RENAME ${KORVANE_APP_ID}.png)
endforeach()
install(FILES ${korvane_icons}/icon.svg DESTINATION ${korvane_hicolor}/scalable/apps RENAME ${KORVANE_APP_ID}.svg)

# What Debian expects of a package beside the program: its copyright file,
# its changelog and a manual page, the last two compressed (gzip -n: no time
# stamp, so the same sources give the same files). The version has no Debian
# revision (the package is built from this tree itself), so the changelog is
# changelog.gz, as for every such native package.
set(korvane_package ${CMAKE_CURRENT_LIST_DIR}/package)
set(korvane_docdir ${CMAKE_INSTALL_DATADIR}/doc/korvane)
foreach(pair "changelog:changelog.gz" "korvane.1:korvane.1.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 packed)
  execute_process(COMMAND gzip -9 -n -c ${korvane_package}/${source} OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/${packed}
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvane_package}/${source})
endforeach()
# The copyright file: the program's own paragraphs, then those of every npm
# package its embedded page holds (Debian Policy 12.5), as the front end's
# build found them in its bundle.
set(korvane_copyright ${korvane_package}/copyright)
if(KORVANE_FRONTEND_NOTICES)
  set(korvane_copyright ${CMAKE_CURRENT_BINARY_DIR}/copyright)
  add_custom_command(
    OUTPUT ${korvane_copyright}
    COMMAND ${CMAKE_COMMAND} -DOWN=${korvane_package}/copyright -DEMBEDDED=${KORVANE_FRONTEND_NOTICES}
            -DOUT=${korvane_copyright} -P ${CMAKE_CURRENT_LIST_DIR}/package/join_copyright.cmake
    DEPENDS ${korvane_package}/copyright ${korvane_frontend_stamp} ${CMAKE_CURRENT_LIST_DIR}/package/join_copyright.cmake
    COMMENT "Writing the copyright file with the embedded packages' notices"
    VERBATIM)
  add_custom_target(korvane-copyright ALL DEPENDS ${korvane_copyright})
endif()
install(FILES ${korvane_copyright} ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${korvane_docdir})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
