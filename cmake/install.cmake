# The installed application: a tree that holds everything relative to its
# prefix, so it can live anywhere and the updater can swap it as a whole.
#
#   bin/lumacast                         the client
#   bin/webext/liblumacast_webext.so     its web-process extension, beside it
#   share/applications/ID.desktop        the desktop entry
#   share/icons/hicolor/SIZE/apps/ID.png the icons
#
# Install rules use relative destinations only; an absolute one would escape
# `cmake --install --prefix`. The updater replaces only a directory that holds
# nothing but this layout: outside_installation() in
# src/platform/updater_install.cpp is the rule, and scripts/make-update-package.sh
# checks a release tree against the same names. Installed clients keep the rule
# they were built with (docs/updates.md).
include(GNUInstallDirs)

set(LUMACAST_APP_ID "tech.vornik.lumacast.desktop")

if(TARGET lumacast)
  install(TARGETS lumacast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET lumacast_webext)
  # The client looks for its extension in webext/ next to its own executable
  # first, which holds wherever the tree is put.
  install(TARGETS lumacast_webext LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}/webext)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/lumacast.desktop.in
               ${CMAKE_BINARY_DIR}/${LUMACAST_APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${LUMACAST_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

foreach(_lumacast_icon IN ITEMS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" _lumacast_icon "${_lumacast_icon}")
  list(GET _lumacast_icon 0 _lumacast_icon_file)
  list(GET _lumacast_icon 1 _lumacast_icon_size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${_lumacast_icon_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_lumacast_icon_size}/apps
          RENAME ${LUMACAST_APP_ID}.png)
endforeach()
