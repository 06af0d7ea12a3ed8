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
