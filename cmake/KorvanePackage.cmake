# The Debian package of the program (cpack -G DEB in a build of the "app"
# preset; scripts/package.sh). Library dependencies come from dpkg-shlibdeps,
# the programs and data the program runs from scripts/deps/runtime.txt.
set(korvane_runtime_list ${PROJECT_SOURCE_DIR}/scripts/deps/runtime.txt)
file(STRINGS ${korvane_runtime_list} korvane_runtime_lines)
set(korvane_runtime_depends "")
foreach(line IN LISTS korvane_runtime_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "[^ \t]+" names "${line}")
  list(APPEND korvane_runtime_depends ${names})
endforeach()
list(JOIN korvane_runtime_depends ", " korvane_runtime_depends)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvane_runtime_list})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_CONTACT "Korvane maintainers <maintainers@korvane.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "automates clicking and typing on the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvane finds screen elements (anchors) in screenshots taken through the\ndesktop's Screenshot portal and drives mouse and keyboard through virtual\n"
    "input devices or the RemoteDesktop portal, from scripts in the Rhai\n"
    "language.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${korvane_runtime_depends}")
# Each desktop takes its own backend (an extra one answers in its place:
# GNOME's on Sway, GTK's on openbox), so none is pulled in for every machine.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr, grim, xdg-desktop-portal-gtk")
include(CPack)
