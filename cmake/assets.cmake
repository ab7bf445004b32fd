# The embedded local pages and application icon: a host tool compresses them
# with Brotli into a generated source, built as its own library so the core
# compiles and tests without it being regenerated.

set(LUMACAST_UPDATE_HOST "updates.vornik.tech" CACHE STRING
    "Host of the update server (the endpoint is https://HOST/SEGMENT/lumacast/update/...)")
set(LUMACAST_UPDATE_PLATFORM_SEGMENT "linux-gtk" CACHE STRING
    "First path segment of the update endpoint, naming the platform")
set(LUMACAST_UPDATE_PUBKEY "" CACHE STRING
    "Base64 text of the minisign public-key file (152 characters); empty disables updates")

if(NOT LUMACAST_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "LUMACAST_UPDATE_HOST must be a plain host name, got '${LUMACAST_UPDATE_HOST}'")
endif()
if(NOT LUMACAST_UPDATE_PLATFORM_SEGMENT MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "LUMACAST_UPDATE_PLATFORM_SEGMENT must be one path segment")
endif()
if(NOT LUMACAST_UPDATE_PUBKEY STREQUAL "")
  string(LENGTH "${LUMACAST_UPDATE_PUBKEY}" _lumacast_pubkey_length)
  if(NOT _lumacast_pubkey_length EQUAL 152 OR NOT LUMACAST_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]+$")
    message(FATAL_ERROR "LUMACAST_UPDATE_PUBKEY must be the 152-character base64 text of a minisign public-key file")
  endif()
endif()
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/platform/manifest.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             LUMACAST_UPDATE_HOST="${LUMACAST_UPDATE_HOST}"
             LUMACAST_UPDATE_PLATFORM_SEGMENT="${LUMACAST_UPDATE_PLATFORM_SEGMENT}"
             LUMACAST_UPDATE_PUBKEY="${LUMACAST_UPDATE_PUBKEY}")

add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_compile_options(embed_assets PRIVATE ${LUMACAST_WARNINGS})
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

# Only the pages the application serves; anything else in ui/ stays out of the
# executable. A page listed here and missing from ui/ stops the configure.
set(LUMACAST_PAGE_FILES index.html app.js requests.js avatars.js style.css favicon.svg
    profile.html profile.js updates.js profile-updates.js)
# The page-bridge scripts the shell injects into pages: a table of their own,
# never served by the local scheme.
set(LUMACAST_BRIDGE_SCRIPTS object.js relay.js)

set(_lumacast_ui_paths "")
foreach(name ${LUMACAST_PAGE_FILES})
  list(APPEND _lumacast_ui_paths ${PROJECT_SOURCE_DIR}/ui/${name})
endforeach()
set(_lumacast_bridge_paths "")
foreach(name ${LUMACAST_BRIDGE_SCRIPTS})
  list(APPEND _lumacast_bridge_paths ${PROJECT_SOURCE_DIR}/ui/bridge/${name})
endforeach()
foreach(path ${_lumacast_ui_paths} ${_lumacast_bridge_paths})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: every page and bridge script must be in the tree")
  endif()
endforeach()
file(GLOB _lumacast_icon CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/icons/128x128.png)

set(_lumacast_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(_lumacast_scripts_cpp ${CMAKE_BINARY_DIR}/generated/embedded_scripts.cpp)
add_custom_command(
  OUTPUT ${_lumacast_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${_lumacast_assets_cpp} "${_lumacast_icon}" ${PROJECT_SOURCE_DIR}/ui
          ${LUMACAST_PAGE_FILES}
  DEPENDS embed_assets ${_lumacast_ui_paths} ${_lumacast_icon}
  COMMENT "Embedding the local pages"
  VERBATIM)
add_custom_command(
  OUTPUT ${_lumacast_scripts_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets --scripts ${_lumacast_scripts_cpp} ${PROJECT_SOURCE_DIR}/ui/bridge
          ${LUMACAST_BRIDGE_SCRIPTS}
  DEPENDS embed_assets ${_lumacast_bridge_paths}
  COMMENT "Embedding the page-bridge scripts"
  VERBATIM)

add_library(lumacast_assets STATIC ${_lumacast_assets_cpp} ${_lumacast_scripts_cpp})
target_include_directories(lumacast_assets PRIVATE ${LUMACAST_PLATFORM_INCLUDE})
target_compile_options(lumacast_assets PRIVATE ${LUMACAST_WARNINGS})
target_link_libraries(lumacast_platform PUBLIC lumacast_assets)

# The asset and capability tests compare against the files in the tree.
function(_lumacast_assets_attach_tests)
  if(TARGET unit_tests)
    target_compile_definitions(unit_tests PRIVATE LUMACAST_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _lumacast_assets_attach_tests)
