# The program and its installed tree:
#   bundle/kivaro, bundle/kivaro.png, bundle/icons/hicolor/…, bundle/sing-box, bundle/kivaro-guard,
#   bundle/lib/{libkivaro_splash.so, libkivaro_core.so, plugins}

# URL opener adapter (GIO): its own library, like the keyring store.
add_library(kivaro_url_opener SHARED plugins/url_opener/gio_url_opener.cpp)
target_include_directories(kivaro_url_opener PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/plugins
  ${PROJECT_SOURCE_DIR}/app)
target_link_libraries(kivaro_url_opener PUBLIC PkgConfig::GIO)

add_executable(kivaro_launcher main.cpp my_application.cpp generated_plugin_registrant.cpp)
set_target_properties(kivaro_launcher PROPERTIES
  OUTPUT_NAME kivaro
  BUILD_WITH_INSTALL_RPATH TRUE
  INSTALL_RPATH "$ORIGIN/lib")
target_include_directories(kivaro_launcher PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/plugins)
# Only the splash library: it loads the app core (libkivaro_core.so) after the first frame.
target_link_libraries(kivaro_launcher PRIVATE kivaro_splash kivaro_keyring_store kivaro_url_opener
  PkgConfig::GTK3)
add_dependencies(kivaro_launcher kivaro_core)

# The window icon, drawn from the brand mark.
add_executable(kivaro_make_icon icon/make_icon.cpp)
target_link_libraries(kivaro_make_icon PRIVATE kivaro_core)
set(KIVARO_ICON ${CMAKE_CURRENT_BINARY_DIR}/kivaro.png)
add_custom_command(OUTPUT ${KIVARO_ICON}
  COMMAND kivaro_make_icon ${KIVARO_ICON}
  DEPENDS kivaro_make_icon
  COMMENT "Drawing kivaro.png")

# The panel indicator's themed icons, drawn from the brand mark in the stage colours.
add_executable(kivaro_make_tray_icons icon/make_tray_icons.cpp)
target_link_libraries(kivaro_make_tray_icons PRIVATE kivaro_core)
set(KIVARO_TRAY_ICONS ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(KIVARO_TRAY_ICONS_STAMP ${KIVARO_TRAY_ICONS}/hicolor/index.theme)
add_custom_command(OUTPUT ${KIVARO_TRAY_ICONS_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KIVARO_TRAY_ICONS}
  COMMAND kivaro_make_tray_icons ${KIVARO_TRAY_ICONS}
  DEPENDS kivaro_make_tray_icons
  COMMENT "Drawing the panel icons")
add_custom_target(kivaro_tray_icons DEPENDS ${KIVARO_TRAY_ICONS_STAMP})

# sing-box: the stand-in unless a real executable is named.
if(KIVARO_SING_BOX)
  set(KIVARO_BUNDLED_SING_BOX ${KIVARO_SING_BOX})
  set(KIVARO_SING_BOX_DEP "")
else()
  set(KIVARO_BUNDLED_SING_BOX $<TARGET_FILE:fake_sing_box>)
  set(KIVARO_SING_BOX_DEP fake_sing_box)
endif()

set(KIVARO_BUNDLE_DIR ${PROJECT_BINARY_DIR}/bundle)
add_custom_target(kivaro_bundle ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVARO_BUNDLE_DIR}/lib
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kivaro_launcher>
          ${KIVARO_BUNDLE_DIR}/kivaro
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KIVARO_ICON} ${KIVARO_BUNDLE_DIR}/kivaro.png
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${KIVARO_TRAY_ICONS} ${KIVARO_BUNDLE_DIR}/icons
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KIVARO_BUNDLED_SING_BOX}
          ${KIVARO_BUNDLE_DIR}/sing-box
  # The kill switch's guard beside sing-box: the elevated step installs both.
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kivaro_guard>
          ${KIVARO_BUNDLE_DIR}/kivaro-guard
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kivaro_splash>
          $<TARGET_FILE:kivaro_core> $<TARGET_FILE:kivaro_keyring_store> $<TARGET_FILE:kivaro_url_opener>
          ${KIVARO_BUNDLE_DIR}/lib
  DEPENDS kivaro_launcher kivaro_splash kivaro_core kivaro_keyring_store kivaro_url_opener ${KIVARO_ICON}
          ${KIVARO_TRAY_ICONS_STAMP}
          ${KIVARO_SING_BOX_DEP} kivaro_guard
  COMMENT "Assembling ${KIVARO_BUNDLE_DIR}"
  VERBATIM)
